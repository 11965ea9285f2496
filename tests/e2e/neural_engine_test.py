"""The end-to-end cases whose behaviour the engine could change, run again on the neural engine:
the suites' own cases, hearing with whisper-tiny from the machine's hub cache (make test fetches
it), where the suites themselves hear with PocketSphinx. Both modes, stop and the end of input,
signals, every setup key, a file live and --fast, --output, events and the no-speech limit.
Under a sanitizer only the cases that run everywhere are kept: its build decodes whisper-tiny
slower than real time, so that the pauses and partials of a live case follow the backlog, and
files more slowly too (the fast cases take 87 s under AddressSanitizer, 35 s in the plain
build); the word details are what the neural engine alone brings to the engine-neutral code,
so their cases run there too."""

import unittest

import harness
from whisper_test import MODEL, model_folder

# Where a case runs: in the plain build alone (LIVE: on the microphone, or a file at its own
# pace; FAST: a file --fast), or under the sanitizers as well.
LIVE, FAST, EVERYWHERE = "live", "fast", "everywhere"
SKIPPED_UNDER_SANITIZERS = {
    LIVE: "a sanitizer's build decodes whisper-tiny slower than real time",
    FAST: "a sanitizer's build decodes whisper-tiny too slowly for all of them: the details alone",
}

LISTENER = "listener_test.ListenerEndToEnd"
CONTINUITY = "continuity_test.NoWordLost"
SIGNALS = "signals_test.SignalsEndToEnd"
FAULTS = "faults_test.FaultsEndToEnd"
HOST_EVENTS = "host_events_test.HostEventsEndToEnd"
HOST_KEYS = "host_events_test.HostKeysOnAFile"
HOST_CONTROLS = "host_controls_test.HostControls"

# (the suite's class, its case, where it runs)
CASES = [
    # The modes, stop and the end of input.
    (LISTENER, "test_dictation_ends_by_itself_after_speech_and_silence", LIVE),
    (LISTENER, "test_call_settles_each_sentence_after_its_pause", LIVE),
    (LISTENER, "test_dictation_stopped_mid_sentence_reports_what_was_heard", LIVE),
    (LISTENER, "test_stop_before_speech_and_input_closed_after_setup_end_promptly", LIVE),
    (CONTINUITY, "test_a_sentence_right_after_a_long_talk_is_reported", LIVE),
    # Signals, while the model loads and beside its thread pools.
    (SIGNALS, "test_racing_start_up_the_run_ends_once_either_way", LIVE),
    (SIGNALS, "test_mid_utterance_the_utterance_is_settled_then_the_run_ends", LIVE),
    (SIGNALS, "test_beside_a_library_thread_pool_the_utterance_is_settled_then_the_run_ends",
     LIVE),
    # The host's faults.
    (FAULTS, "test_closed_output_ends_the_run", LIVE),
    (FAULTS, "test_a_host_that_stops_reading_loses_no_sentence", LIVE),
    (FAULTS, "test_two_hundred_long_phrases_of_mixed_scripts", LIVE),
    (FAULTS, "test_endless_bytes_on_input_end_it", LIVE),
    # The setup keys: events, details, the no-speech limit, and those that change nothing.
    (HOST_EVENTS, "test_a_source_unloaded_and_loaded_again_is_lost_then_restored", LIVE),
    (HOST_EVENTS, "test_word_details_are_timed_inside_their_sentences", LIVE),
    (HOST_EVENTS, "test_dictation_with_nothing_heard_ends_at_the_limit", LIVE),
    (HOST_EVENTS, "test_call_ends_at_the_limit_after_its_last_final", LIVE),
    (HOST_KEYS, "test_todays_setup_lines_give_todays_bytes_beside_the_new_keys", FAST),
    (HOST_KEYS, "test_a_setup_line_that_means_nothing_says_so_on_standard_error_alone", FAST),
    (HOST_KEYS, "test_details_add_words_inside_their_sentences_and_change_nothing_else",
     EVERYWHERE),
    (HOST_KEYS, "test_details_name_the_words_heard_when_words_are_dictionary_words", EVERYWHERE),
    (HOST_KEYS, "test_a_sentence_after_long_silence_is_one_final", FAST),
    (HOST_KEYS, "test_a_cut_in_unbroken_speech_loses_no_word", FAST),
    # A file: at its own pace, --fast, to its end, stopped, and as subtitles and text.
    (HOST_CONTROLS, "test_file_in_real_time_takes_its_length_and_gives_the_same_texts", LIVE),
    (HOST_CONTROLS, "test_a_stop_line_or_a_signal_still_stops_a_file", LIVE),
    (HOST_CONTROLS, "test_fast_file_is_the_same_on_every_run_and_faster_than_real_time", FAST),
    (HOST_CONTROLS, "test_a_file_run_ends_with_the_file_not_with_its_input", FAST),
    (HOST_CONTROLS, "test_subtitles_and_text_read_back_as_the_finals", FAST),
]


def skipped(name, reason):
    """A case that reports itself skipped for `reason`."""
    def skip():
        raise unittest.SkipTest(reason)
    return unittest.FunctionTestCase(skip, description=name)


def load_tests(loader, standard_tests, pattern):
    harness.MODEL = MODEL
    suite = unittest.TestSuite()
    for suite_class, case, where in CASES:
        name = f"{suite_class}.{case}"
        if not model_folder():
            suite.addTest(skipped(name, f"{MODEL} is not in the hub cache (earshot --download)"))
        elif where != EVERYWHERE and harness.sanitized():
            suite.addTest(skipped(name, SKIPPED_UNDER_SANITIZERS[where]))
        else:
            suite.addTests(loader.loadTestsFromName(name))
    return suite


if __name__ == "__main__":
    unittest.main()
