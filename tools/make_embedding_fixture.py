#!/usr/bin/env python3
"""Writes service/embed/testdata/reference.json: token ids and embeddings that the models' own
framework (sentence-transformers over PyTorch, the fast tokenizers) produces for a few texts, for
the tokenizer and encoder tests to compare against. Needs sentence-transformers in a virtual
environment of its own (never the service's or CI's):
  python3 -m venv /tmp/st && /tmp/st/bin/pip install sentence-transformers
  /tmp/st/bin/python tools/make_embedding_fixture.py > service/embed/testdata/reference.json
"""
import json
import sys

from sentence_transformers import CrossEncoder, SentenceTransformer

TEXTS = [
    "Deploy steps for the staging server",
    "Webhook retries charged twice: Stripe retried a webhook after our handler timed out.",
    "Café naïve résumé Ångström façade",
    "数据库连接池的大小应该设置为多少？",
    "東京の天気は晴れです。",
    "pool_wal_412 v3.26.150 /var/lib/fts/ctx7.conf",
    "Ünïcödé ﬁle ligature Ｆｕｌｌｗｉｄｔｈ ① ²",
    "한국어 문장입니다",
    "  multiple   spaces\tand\nnewlines  ",
    "Привет, как дела? Ελληνικά ÀÉÎÕÜ",
    "deploy 🚀 done — “quoted” … e\u0301",
    "",
]
# The texts whose embeddings are kept (the first few: one English, one with accents, one CJK).
EMBEDDED = [0, 1, 2, 3, 4, 9]
MODELS = ["sentence-transformers/all-MiniLM-L6-v2", "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"]
PAIRS = [
    ("how do I deploy to staging", "Deploy steps for the staging server: build, push the image, run the migration."),
    ("how do I deploy to staging", "The cafeteria menu changes every Tuesday."),
    ("webhook charged twice", TEXTS[1]),
]


def main():
    out = {"texts": TEXTS, "models": {}}
    for name in MODELS:
        model = SentenceTransformer(name, device="cpu")
        tok = model.tokenizer
        ids = [tok(t, add_special_tokens=True)["input_ids"] for t in TEXTS]
        vectors = model.encode([TEXTS[i] for i in EMBEDDED], convert_to_numpy=True, normalize_embeddings=True)
        out["models"][name] = {
            "ids": ids,
            "embedded": EMBEDDED,
            "vectors": [[round(float(x), 6) for x in v] for v in vectors],
            "max_seq_length": model.max_seq_length,
        }
    ce = CrossEncoder("cross-encoder/ms-marco-MiniLM-L6-v2", device="cpu")
    scores = ce.predict(PAIRS)
    out["reranker"] = {
        "model": "cross-encoder/ms-marco-MiniLM-L6-v2",
        "pairs": [list(p) for p in PAIRS],
        "scores": [round(float(s), 5) for s in scores],
    }
    json.dump(out, sys.stdout, ensure_ascii=False, indent=None, separators=(",", ":"))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
