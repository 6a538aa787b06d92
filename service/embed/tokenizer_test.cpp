// The tokenizers against the ids the models' own tokenizer library gives for a table of texts
// (English, accents, CJK, Hangul, NFKC forms, emoji, spaces, empty).
#include "service/embed/tokenizer.h"

#include <gtest/gtest.h>

#include "service/embed/test_models.h"

namespace service::embed {
namespace {

void expectSameIds(const std::string& model, const std::vector<ModelFile>& files) {
  std::string folder;
  TOLV_FETCH_OR_SKIP(model, files, folder);
  Tokenizer tokenizer;
  ASSERT_EQ(loadTokenizer(folder + "/tokenizer.json", tokenizer), "");
  const auto& texts = reference()["texts"];
  const auto& ids = reference()["models"][model]["ids"];
  ASSERT_EQ(texts.size(), ids.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i].get<std::string>();
    EXPECT_EQ(tokenizer.encode(text, 512), ids[i].get<std::vector<std::int32_t>>()) << model << ": " << text;
  }
}

TEST(Tokenizer, WordPieceGivesTheIdsOfTheModelsTokenizer) {
  expectSameIds(kSmallModel, {{"tokenizer.json", true}});
}

TEST(Tokenizer, UnigramGivesTheIdsOfTheModelsTokenizer) {
  expectSameIds(kMultilingualModel, {{"tokenizer.json", true}});
}

TEST(Tokenizer, CutsToTheBoundKeepingTheEndToken) {
  std::string folder;
  const std::vector<ModelFile> files = {{"tokenizer.json", true}};
  TOLV_FETCH_OR_SKIP(kSmallModel, files, folder);
  Tokenizer tokenizer;
  ASSERT_EQ(loadTokenizer(folder + "/tokenizer.json", tokenizer), "");
  const auto ids = tokenizer.encode("one two three four five six seven", 5);
  ASSERT_EQ(ids.size(), 5U);
  EXPECT_EQ(ids.front(), tokenizer.idOf("[CLS]"));
  EXPECT_EQ(ids.back(), tokenizer.idOf("[SEP]"));
  EXPECT_EQ(ids[1], tokenizer.idOf("one"));
  // A pair: [CLS] question [SEP] text [SEP], the text's ids of type 1, the longer cut first.
  const Tokens pair = tokenizer.encodePair("one two", "three four five six seven eight", 9);
  ASSERT_EQ(pair.ids.size(), 9U);
  EXPECT_EQ(pair.ids, (std::vector<std::int32_t>{tokenizer.idOf("[CLS]"), tokenizer.idOf("one"), tokenizer.idOf("two"),
                                                 tokenizer.idOf("[SEP]"), tokenizer.idOf("three"),
                                                 tokenizer.idOf("four"), tokenizer.idOf("five"),
                                                 tokenizer.idOf("six"), tokenizer.idOf("[SEP]")}));
  EXPECT_EQ(pair.types, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(Tokenizer, RefusesWhatItCannotRead) {
  Tokenizer tokenizer;
  EXPECT_NE(parseTokenizer("{", tokenizer), "");
  EXPECT_NE(parseTokenizer(R"({"model":{"type":"BPE","vocab":{}}})", tokenizer), "");
  // Bytes that are no UTF-8 are read as replacement characters, which BERT's normalizer drops,
  // and never past the text's end.
  ASSERT_EQ(parseTokenizer(R"({"normalizer":{"type":"BertNormalizer","lowercase":true},
                               "model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"a":3}}})",
                           tokenizer),
            "");
  EXPECT_EQ(tokenizer.encode(std::string("a \xE2\x82 a \xF0", 8), 16), (std::vector<std::int32_t>{1, 3, 3, 2}));
}

}  // namespace
}  // namespace service::embed
