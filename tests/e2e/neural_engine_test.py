"""The end-to-end cases whose behaviour the engine could change, run again on the neural engine:
the suites' own cases, hearing with whisper-tiny from the machine's hub cache (make test fetches
it), where the suites themselves hear with PocketSphinx. Both modes, stop and the end of input,
signals, every setup key, a file live and --fast, --output, events and the no-speech limit.
Under a sanitizer the live cases are skipped: its build decodes whisper-tiny slower than real
time, and the pauses and partials then follow the backlog."""

import unittest

import harness
from whisper_test import MODEL, model_folder

# (case, whether it hears live: the microphone, or a file at its own pace).
CASES = [
    # The modes, stop and the end of input.
    ("listener_test.ListenerEndToEnd.test_dictation_ends_by_itself_after_speech_and_silence",
     True),
    ("listener_test.ListenerEndToEnd.test_call_settles_each_sentence_after_its_pause", True),
    ("listener_test.ListenerEndToEnd.test_dictation_stopped_mid_sentence_reports_what_was_heard",
     True),
    ("listener_test.ListenerEndToEnd."
     "test_stop_before_speech_and_input_closed_after_setup_end_promptly", True),
    ("continuity_test.NoWordLost.test_a_sentence_right_after_a_long_talk_is_reported", True),
    # Signals, while the model loads and beside its thread pools.
    ("signals_test.SignalsEndToEnd.test_racing_start_up_the_run_ends_once_either_way", True),
    ("signals_test.SignalsEndToEnd.test_mid_utterance_the_utterance_is_settled_then_the_run_ends",
     True),
    ("signals_test.SignalsEndToEnd."
     "test_beside_a_library_thread_pool_the_utterance_is_settled_then_the_run_ends", True),
    # The host's faults.
    ("faults_test.FaultsEndToEnd.test_closed_output_ends_the_run", True),
    ("faults_test.FaultsEndToEnd.test_a_host_that_stops_reading_loses_no_sentence", True),
    ("faults_test.FaultsEndToEnd.test_two_hundred_long_phrases_of_mixed_scripts", True),
    ("faults_test.FaultsEndToEnd.test_endless_bytes_on_input_end_it", True),
    # The setup keys: events, details, the no-speech limit, and those that change nothing.
    ("host_events_test.HostEventsEndToEnd."
     "test_a_source_unloaded_and_loaded_again_is_lost_then_restored", True),
    ("host_events_test.HostEventsEndToEnd.test_word_details_are_timed_inside_their_sentences",
     True),
    ("host_events_test.HostEventsEndToEnd.test_dictation_with_nothing_heard_ends_at_the_limit",
     True),
    ("host_events_test.HostEventsEndToEnd.test_call_ends_at_the_limit_after_its_last_final", True),
    ("host_events_test.HostKeysOnAFile.test_todays_setup_lines_give_todays_bytes_beside_the_new_keys",
     False),
    ("host_events_test.HostKeysOnAFile."
     "test_a_setup_line_that_means_nothing_says_so_on_standard_error_alone", False),
    ("host_events_test.HostKeysOnAFile."
     "test_details_add_words_inside_their_sentences_and_change_nothing_else", False),
    ("host_events_test.HostKeysOnAFile."
     "test_details_name_the_words_heard_when_words_are_dictionary_words", False),
    ("host_events_test.HostKeysOnAFile.test_a_sentence_after_long_silence_is_one_final", False),
    # A file: at its own pace, --fast, to its end, stopped, and as subtitles and text.
    ("host_controls_test.HostControls.test_file_in_real_time_takes_its_length_and_gives_the_same_texts",
     True),
    ("host_controls_test.HostControls.test_a_stop_line_or_a_signal_still_stops_a_file", True),
    ("host_controls_test.HostControls.test_fast_file_is_the_same_on_every_run_and_faster_than_real_time",
     False),
    ("host_controls_test.HostControls.test_a_file_run_ends_with_the_file_not_with_its_input", False),
    ("host_controls_test.HostControls.test_subtitles_and_text_read_back_as_the_finals", False),
]


def skipped(name, reason):
    """A case that reports itself skipped for `reason`."""
    def skip():
        raise unittest.SkipTest(reason)
    return unittest.FunctionTestCase(skip, description=name)


def load_tests(loader, standard_tests, pattern):
    harness.MODEL = MODEL
    suite = unittest.TestSuite()
    for name, live in CASES:
        if not model_folder():
            suite.addTest(skipped(name, f"{MODEL} is not in the hub cache (earshot --download)"))
        elif live and harness.sanitized():
            suite.addTest(skipped(name, "a sanitizer's build decodes slower than real time"))
        else:
            suite.addTests(loader.loadTestsFromName(name))
    return suite


if __name__ == "__main__":
    unittest.main()
