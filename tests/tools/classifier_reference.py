#!/usr/bin/env python3
"""Reference model of the text classifier, for comparison tests.

Usage: classifier_reference.py <request.json> <answer.json>
request: {"categories": {name: readable definition text}, "token_proximity": int,
          "check_delimiters": bool, "texts": [latin-1 strings]}
answer:  [{name: [probability, explanation]} per text]

Works from the behaviour alone: word occurrences are found by plain substring search, not by an
automaton, and rows are counted straight from the position lists.
"""
import json
import math
import re
import struct
import sys

FEATURES = ["DISTINCT_STRONG_WORDS", "NUM_STRONG_WORDS", "NUM_WEAK_WORDS",
            "PERCENTAGE_STRONG_WORDS", "PERCENTAGE_WEAK_WORDS"]
KINDS = {"SS": 0, "S": 1, "W": 2, "N": 3}
WHITE = " \t\n\v\f\r"
NUMBER = re.compile(rb"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def times_10000(field):
    m = NUMBER.match(field.strip(WHITE.encode()))
    if not m:
        return None
    value = f32(f32(float(m.group(0))) * 10000.0)
    return int(value)  # toward zero


def parse_line(line):
    line = line.split(b"#", 1)[0].strip(WHITE.encode())
    if not line:
        return None
    fields = [f for f in re.split(rb"[<,>]+", line) if f]
    if len(fields) < 4:
        return None
    kind = KINDS.get(fields[-1].strip(WHITE.encode()).decode("latin-1").upper())
    if kind is None:
        return None
    weight = times_10000(fields[-2])
    scale = times_10000(fields[-3])
    if weight is None or scale is None:
        return None
    return {"words": fields[:-3], "scale": scale, "weight": weight, "kind": kind}


def load_rows(text):
    rows = []
    for line in text.split(b"\n"):
        r = parse_line(line)
        if r:
            rows.append(r)
    return rows


def is_word(b):
    return 97 <= b <= 122 or 48 <= b <= 57


def word_positions(text, check_delimiters):
    fed = bytes(b if is_word(b) or not check_delimiters else 0x7C for b in text)
    counter_at = []
    n = 0
    for i, b in enumerate(text):
        if not is_word(b) and i > 0 and is_word(text[i - 1]):
            n += 1
        counter_at.append(n)
    return fed, counter_at, n


def occurrences(fed, counter_at, word, cache):
    if word not in cache:
        found = []
        start = fed.find(word)
        while start != -1:
            found.append(counter_at[start + len(word) - 1])
            start = fed.find(word, start + 1)
        cache[word] = sorted(found)
    return cache[word]


def count_row(lists, proximity):
    chains = list(lists[0])
    if not chains:
        return 0
    for p in lists[1:]:
        if not p:
            return 0
        cursor = 0
        left = []
        for e in chains:
            while cursor < len(p) and p[cursor] <= e:
                cursor += 1
            if cursor >= len(p):
                continue
            if p[cursor] > e + proximity:
                continue
            left.append(p[cursor])
            cursor += 1
        chains = left
        if not chains:
            return 0
    return len(chains)


def display(word):
    return bytes(0x5F if b in b" \t\r\n" else b for b in word)


def classify(models, text, proximity, check_delimiters):
    fed, counter_at, words = word_positions(text, check_delimiters)
    cache = {}
    answer = {}
    for name in sorted(models):
        rows, coef = models[name]
        distinct = strong = weak = 0
        terms = []
        explanation = b""
        for r in rows:
            t = count_row([occurrences(fed, counter_at, w, cache) for w in r["words"]], proximity)
            if t <= 0:
                continue
            if r["kind"] == 1:
                distinct += 1
                strong += t
            elif r["kind"] == 2:
                weak += t
            terms.append(((t * r["scale"]) / 10000.0, r["weight"] / 10000.0))
            explanation += (b"+" if r["weight"] > 0 else b"-") + b"".join(display(w) + b"," for w in r["words"])
        ps = f32(f32(strong) / f32(words)) if words > 0 else 0.0
        pw = f32(f32(weak) / f32(words)) if words > 0 else 0.0
        if strong == 0 and weak == 0:
            p = 0.0
        elif distinct >= 2 and strong + weak >= 11:
            explanation += b"|bumped1"
            p = 1.0
        elif ps > 15.0:
            explanation += b"|bumped2"
            p = 1.0
        elif distinct >= 1 and pw > 15.0:
            explanation += b"|bumped3"
            p = 1.0
        else:
            norm = math.sqrt(sum(x * x for x, _ in terms))
            if norm == 0:
                p = 0.0
            else:
                s = 0.0
                for x, c in terms:
                    s += c * (x / norm)
                z = (coef["__BIAS"] / 10000.0 + s
                     + coef["DISTINCT_STRONG_WORDS"] / 10000.0 * distinct
                     + coef["NUM_STRONG_WORDS"] / 10000.0 * strong
                     + coef["NUM_WEAK_WORDS"] / 10000.0 * weak
                     + coef["PERCENTAGE_STRONG_WORDS"] / 10000.0 * ps
                     + coef["PERCENTAGE_WEAK_WORDS"] / 10000.0 * pw)
                p = 1.0 / (1.0 + math.exp(-z))
        answer[name] = [p, explanation.decode("latin-1")]
    return answer


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    models = {}
    for name, text in request["categories"].items():
        rows = load_rows(text.encode("latin-1"))
        coef = {k: 0 for k in ["__BIAS"] + FEATURES}
        for r in rows:
            if len(r["words"]) == 1:
                w = r["words"][0].decode("latin-1")
                if w in coef:
                    coef[w] = r["weight"]
        models[name] = (rows, coef)
    answers = [classify(models, t.encode("latin-1"), request["token_proximity"], request["check_delimiters"])
               for t in request["texts"]]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(answers, f)


if __name__ == "__main__":
    main()
