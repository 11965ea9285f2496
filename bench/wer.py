"""Word error rate: texts are compared as lower-case words, punctuation dropped, so that a
recogniser that capitalises and punctuates is scored on its words alone."""

import re

_NOT_WORD = re.compile(r"[^\w']+")


def words(text):
    """'Schedule a call, please.' -> ['schedule', 'a', 'call', 'please']"""
    return [w.strip("'") for w in _NOT_WORD.sub(" ", text.lower()).split() if w.strip("'")]


def errors(reference, hypothesis):
    """Substitutions, deletions and insertions turning the reference's words into the
    hypothesis's (their edit distance), and the reference's word count."""
    ref, hyp = words(reference), words(hypothesis)
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        previous, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (r != h))
    return row[len(hyp)], len(ref)


def rate(pairs):
    """The word error rate over (reference, hypothesis) pairs: all errors over all words."""
    total_errors = total_words = 0
    for reference, hypothesis in pairs:
        e, n = errors(reference, hypothesis)
        total_errors += e
        total_words += n
    return total_errors / total_words if total_words else 0.0
