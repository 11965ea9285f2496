"""Summaries of repeated measurements, and the reading of one call-mode event stream against the
audio that was played: which utterance each "final" settles, and when each word showed up."""

import bisect
import statistics

from speech_fixtures import words


def summary(values, scale=1.0):
    """{median, min, max, n} of the values times `scale`; None when there are none."""
    values = [v * scale for v in values if v is not None]
    if not values:
        return None
    ordered = sorted(values)
    return {"median": statistics.median(ordered), "min": ordered[0], "max": ordered[-1],
            "p90": ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))], "n": len(ordered)}


# A partial this close before its final came with it: the settled text written as a partial
# first. In call mode no other partial can be this close, the final waiting for a pause.
WITH_FINAL_SECONDS = 0.02


class Segment:
    """The partials of one utterance and the final that settled it (None if none came)."""

    def __init__(self):
        self.partials = []  # (arrival, text)
        self.final = None  # (arrival, text)
        self.item = None  # index into the played speech it belongs to

    def last_change(self):
        """The arrival of the last partial before the final, not counting one that came with
        the final; None without a final or such a partial."""
        if not self.final:
            return None
        before = [at for at, _ in self.partials if at < self.final[0] - WITH_FINAL_SECONDS]
        return before[-1] if before else None

    def first_arrival(self):
        if self.partials:
            return self.partials[0][0]
        return self.final[0] if self.final else None


def segments(events):
    """Splits (arrival, event) pairs into utterances: each final closes one."""
    result, current = [], Segment()
    for at, event in events:
        if event.get("type") == "partial":
            current.partials.append((at, event.get("text", "")))
        elif event.get("type") == "final":
            current.final = (at, event.get("text", ""))
            result.append(current)
            current = Segment()
    if current.partials:
        result.append(current)
    return result


def assign(segs, speech):
    """Gives each segment the index of the speech stretch (entries with start_monotonic) that
    began last before the segment's first event; None when it came before any speech."""
    for seg in segs:
        first = seg.first_arrival()
        seg.item = None
        for i, entry in enumerate(speech):
            if entry["start_monotonic"] <= first:
                seg.item = i
    return segs


def word_lags(partials, audio_start, word_times):
    """For each word the engine's own decoder found in the file (with its start and end times
    in the file), the seconds from the end of its audio to the first partial holding it (the
    nth occurrence for a word said n times) that came after its audio began: an earlier one
    holds the same word heard elsewhere. Returns ([(word, lag seconds)], words never shown)."""
    lags, missed, seen = [], 0, {}
    texts = [(at, words(text)) for at, text in partials]
    for word, begin, end in word_times:
        key = word.lower()
        seen[key] = seen.get(key, 0) + 1
        due = audio_start + end
        hit = next((at for at, ws in texts
                    if at > audio_start + begin and ws.count(key) >= seen[key]), None)
        if hit is None:
            missed += 1
        else:
            lags.append((key, hit - due))
    return lags, missed


def shown_lags(texts, audio_start, word_times, letters=4, apart=10.0):
    """word_lags for a long run of many utterances, for any engine's texts [(arrival, text)]
    (partials and finals, or a peer's printed lines): for each word of at least `letters`
    letters that the engine's own decoder found in the file and that was not said in the
    `apart` seconds before (so that no earlier text holding it counts), the seconds from the
    end of its audio to the first text that came after its audio began and holds it.
    Returns ([(word, lag seconds)], words never shown)."""
    ordered = sorted((at, set(words(text))) for at, text in texts)
    arrivals = [at for at, _ in ordered]
    lags, missed, said = [], 0, {}
    for word, begin, end in word_times:
        key = word.lower()
        before, said[key] = said.get(key), begin
        if len(key) < letters or (before is not None and begin - before < apart):
            continue
        first = bisect.bisect_right(arrivals, audio_start + begin)
        hit = next((at for at, ws in ordered[first:] if key in ws), None)
        if hit is None:
            missed += 1
        else:
            lags.append((key, hit - (audio_start + end)))
    return lags, missed
