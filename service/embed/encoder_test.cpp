// The encoder against the embeddings of sentence-transformers (PyTorch) for the same texts, and
// the reranker against its scores.
#include "service/embed/encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "service/embed/model.h"
#include "service/embed/test_models.h"

namespace service::embed {
namespace {

// Checks the models against stored reference vectors and scores. Each model test gets its folder
// through TOLV_FETCH_OR_SKIP, opens the model there, and compares what it computes with the JSON
// that reference() returns. Sentence vectors are compared by cosine, reranker scores by absolute
// difference. One test repeats queries from many threads against answers taken beforehand on a
// single thread, and the tests of the larger models run only when largeModelsWanted() says so.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// Returns void because gtest's ASSERT macros leave the function with a plain return; a failed one
// ends this helper, not the test that called it.
void expectReferenceVectors(const std::string& name) {
  std::string folder;
  TOLV_FETCH_OR_SKIP(name, kSentenceModelFiles, folder);
  useOneBlasThread();
  SentenceModel model;
  ASSERT_EQ(openSentenceModel(folder, name, model), "");
  EXPECT_EQ(model.dimensions(), 384);
  const auto& ref = reference()["models"][name];
  EXPECT_EQ(model.maxTokens(), ref["max_seq_length"].get<std::size_t>());
  const auto& texts = reference()["texts"];
  const auto& embedded = ref["embedded"];
  // `embedded` holds indexes into the shared texts, while `vectors` runs parallel to `embedded`:
  // if embedded[2] is 5, texts[5] is compared with vectors[2].
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    const std::string text = texts[embedded[i].get<std::size_t>()].get<std::string>();
    const auto vector = model.embedPassage(text);
    const auto expected = ref["vectors"][i].get<std::vector<float>>();
    // Sizes must match first: cosine() stops at the shorter vector and would hide a difference in
    // length.
    ASSERT_EQ(vector.size(), expected.size());
    EXPECT_GE(cosine(vector, expected), 0.999) << name << ": " << text;
    // Cosine ignores length, so the unit length is checked apart, on the squared norm.
    double norm = 0;
    for (const float v : vector) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-4);
  }
}

TEST(Encoder, SmallModelGivesTheReferenceEmbeddings) { expectReferenceVectors(kSmallModel); }

TEST(Encoder, QuestionsEmbeddedAtOnceFromManyThreadsGiveTheirOwnVectors) {
  // A question's products are shared among the pool's threads; callers at once must each get
  // their own answer, the same as alone.
  std::string folder;
  TOLV_FETCH_OR_SKIP(kSmallModel, kSentenceModelFiles, folder);
  useOneBlasThread();
  SentenceModel model;
  ASSERT_EQ(openSentenceModel(folder, kSmallModel, model), "");
  const std::vector<std::string> questions = {"deploy steps", "how do I run one test", "webhook retries charged twice",
                                              "where is the database password", "lunch menu"};
  std::vector<std::vector<float>> alone;
  for (const auto& q : questions) alone.push_back(model.embedQuery(q));
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    // `t` is captured by value since the loop goes on changing it; the rest is by reference, which
    // holds because every thread is joined before those locals end.
    callers.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // Neighbouring threads start on different questions, so different texts are in flight
        // together: thread 7 in round 4 asks question 11 % 5 = 1.
        const std::size_t i = static_cast<std::size_t>(t + round) % questions.size();
        if (cosine(model.embedQuery(questions[i]), alone[i]) < 0.99999) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Encoder, MultilingualModelGivesTheReferenceEmbeddings) {
  if (!largeModelsWanted()) GTEST_SKIP() << "the 470 MB multilingual model is read only with TOLV_EMBED_LARGE=1";
  expectReferenceVectors(kMultilingualModel);
}

TEST(Encoder, RerankerGivesTheReferenceScores) {
  if (!largeModelsWanted()) GTEST_SKIP() << "the reranker is read only with TOLV_EMBED_LARGE=1";
  const auto& ref = reference()["reranker"];
  const std::string name = ref["model"].get<std::string>();
  std::string folder;
  TOLV_FETCH_OR_SKIP(name, kRerankerFiles, folder);
  Reranker reranker;
  ASSERT_EQ(openReranker(folder, name, reranker), "");
  for (std::size_t i = 0; i < ref["pairs"].size(); ++i) {
    const auto& pair = ref["pairs"][i];
    EXPECT_NEAR(reranker.score(pair[0].get<std::string>(), pair[1].get<std::string>()), ref["scores"][i].get<double>(),
                1e-3)
        << pair[0] << " / " << pair[1];
  }
}

TEST(Encoder, RefusesAFolderWithoutAModel) {
  Encoder encoder;
  EXPECT_NE(loadEncoder("/nonexistent-folder", encoder), "");
  SentenceModel model;
  EXPECT_NE(openSentenceModel("/nonexistent-folder", "none/none", model), "");
}

}  // namespace
}  // namespace service::embed
