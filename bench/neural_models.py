"""The Whisper models the neural bench runs, each peer in its own format and all from the same
weights: the reference's safetensors from the hub (openai/whisper-NAME, the standard hub cache),
faster-whisper's CTranslate2 conversion and whisper.cpp's ggml file. Each peer's own published
file is asked for by name first; where the hub does not serve it, it is converted from the
reference's weights with the peer's own converter, once, into FOLDER (the bench's build folder).
Runs in the bench's virtual environment (bench/setup-venv)."""

import os
import shutil
import subprocess
import sys

REFERENCE_FILES = ["*.json", "*.safetensors", "*.txt"]
os.environ.setdefault("HF_HUB_DISABLE_PROGRESS_BARS", "1")


def _hub():
    import huggingface_hub
    return huggingface_hub


def reference_dir(name):
    """The folder of openai/whisper-NAME in the hub cache, downloaded if missing."""
    return _hub().snapshot_download(f"openai/whisper-{name}", allow_patterns=REFERENCE_FILES)


def _published(fetch, label):
    try:
        return fetch()
    except Exception as e:  # the hub's errors: not served here, no network
        print(f"neural models: {label} not served ({type(e).__name__}); converting",
              file=sys.stderr)
        return None


def ctranslate2_dir(name, folder):
    """A CTranslate2 model of whisper-NAME for faster-whisper: Systran's, else converted from the
    reference with ct2-transformers-converter, stored in float16 as Systran's are (faster-whisper
    quantizes to int8 at load when asked)."""
    converted = os.path.join(folder, "ct2", f"whisper-{name}")
    if os.path.isfile(os.path.join(converted, "model.bin")):
        return converted
    published = _published(lambda: _hub().snapshot_download(f"Systran/faster-whisper-{name}"),
                           f"Systran/faster-whisper-{name}")
    if published:
        return published
    source = reference_dir(name)
    partial = converted + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    converter = os.path.join(os.path.dirname(sys.executable), "ct2-transformers-converter")
    subprocess.run([converter, "--model", source, "--output_dir", partial, "--quantization",
                    "float16", "--copy_files", "tokenizer.json", "preprocessor_config.json"],
                   check=True, stdout=subprocess.DEVNULL)
    os.replace(partial, converted)
    return converted


def _mel_filters(name, whisper_root):
    """whisper.cpp's converter reads the mel filters from openai/whisper's source tree
    (whisper/assets/mel_filters.npz, key mel_N); the same filters come from the model's feature
    extractor, which the reference uses."""
    import numpy
    from transformers import WhisperFeatureExtractor
    extractor = WhisperFeatureExtractor.from_pretrained(reference_dir(name))
    assets = os.path.join(whisper_root, "whisper", "assets")
    os.makedirs(assets, exist_ok=True)
    filters = numpy.asarray(extractor.mel_filters, dtype=numpy.float32).T  # (mels, bins)
    numpy.savez(os.path.join(assets, "mel_filters.npz"), **{f"mel_{filters.shape[0]}": filters})


def ggml_file(name, folder):
    """whisper.cpp's ggml file of whisper-NAME (float16): the published one, else converted from
    the reference with whisper.cpp's convert-h5-to-ggml.py (setup-venv takes it from the
    binding's source package)."""
    converted = os.path.join(folder, "ggml", f"ggml-{name}.bin")
    if os.path.isfile(converted):
        return converted
    published = _published(lambda: _hub().hf_hub_download("ggerganov/whisper.cpp",
                                                          f"ggml-{name}.bin"),
                           f"ggerganov/whisper.cpp ggml-{name}.bin")
    if published:
        return published
    venv = os.path.dirname(os.path.dirname(sys.executable))
    script = os.path.join(venv, "src", "convert-h5-to-ggml.py")
    if not os.path.isfile(script):
        raise RuntimeError(f"{script} is missing: run bench/setup-venv")
    work = os.path.join(folder, "ggml", f"work-{name}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    _mel_filters(name, work)
    subprocess.run([sys.executable, script, reference_dir(name), work, work], check=True,
                   stdout=subprocess.DEVNULL)
    os.replace(os.path.join(work, "ggml-model.bin"), converted)
    shutil.rmtree(work)
    return converted


def main(argv):
    """neural_models.py FOLDER NAME...: prints each model's three paths."""
    folder, names = argv[0], argv[1:]
    for name in names:
        print(name, reference_dir(name), ctranslate2_dir(name, folder), ggml_file(name, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
