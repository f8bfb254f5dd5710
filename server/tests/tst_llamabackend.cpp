/*
 * Tests the answer-model backend, and helpers the retrieval engine shares with it, against small
 * GGUF models from the models directory. They cover how history is trimmed to fit the context,
 * errors on a missing file or an early generate, streamed and whole answers matching the sentence
 * a model always says, which prompt template route is chosen, history kept across requests, the
 * stop at the context size, tokenizing long runs in pieces against the library's own tokenizer,
 * and the thread count both engines pick on pinned cores. Each data function feeds its rows
 * through QFETCH into the test of the same name.
 */
#include "llamabackend.h"
#include "llmengine.h"
#include "pinnedcores.h"
#include "retrieval.h"
#include "texttokens.h"

#include <common.h>

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace {

QString modelPath(const char *name)
{
    return qEnvironmentVariable("QUORVANE_MODELS_DIR") + '/' + name;
}

// Gives consecutive tokens, e.g. countingFrom(900, 3) is 900, 901, 902. The separate 100 and 900
// ranges let an expected list show which tokens came from history and which from the prompt.
std::vector<llama_token> countingFrom(int first, int count)
{
    std::vector<llama_token> tokens(static_cast<size_t>(count));
    std::iota(tokens.begin(), tokens.end(), first);
    return tokens;
}

// One system turn and one user turn, used by every generating test. keepsHistoryAcrossRequests
// sends it twice unchanged.
const std::vector<ChatTurn> question { { "system", "\nRespond naturally to the user.\n\n" },
    { "user", "Hello there" } };

} // namespace

using Tokens = QList<int>;

class tst_LlamaBackend : public QObject
{
    Q_OBJECT

private slots:
    void fitTokenHistory_data();
    void fitTokenHistory();
    void loadingAMissingFileThrows();
    void generateBeforeLoadThrows();
    void generatesTheModelsSentence_data();
    void generatesTheModelsSentence();
    void choosesHowPromptsAreFormatted_data();
    void choosesHowPromptsAreFormatted();
    void keepsHistoryAcrossRequests();
    void endlessModelStopsAtTheContextSize();
    void tokenizesLongRunsInPieces_data();
    void tokenizesLongRunsInPieces();
    void computesOnNoMoreThreadsThanCores_data();
    void computesOnNoMoreThreadsThanCores();
};

void tst_LlamaBackend::fitTokenHistory_data()
{
    // History tokens count from 100, prompt tokens from 900.
    QTest::addColumn<int>("historySize");
    QTest::addColumn<int>("promptSize");
    QTest::addColumn<int>("contextSize");
    QTest::addColumn<Tokens>("expected");

    QTest::newRow("fits exactly: nothing removed")
        << 3 << 2 << 5 << Tokens { 100, 101, 102, 900, 901 };
    // Both rows are six tokens for a context of five, yet more than the one excess token goes: all
    // of a two-token history, and the first two of a three-token one.
    QTest::newRow("one over, history of 2: all history goes")
        << 2 << 4 << 5 << Tokens { 900, 901, 902, 903 };
    QTest::newRow("one over, history of 3: first two go")
        << 3 << 3 << 5 << Tokens { 102, 900, 901, 902 };
    // Seven prompt tokens in a context of five: all history goes and the prompt keeps its last
    // five, 902 to 906.
    QTest::newRow("prompt longer than the context keeps its tail")
        << 2 << 7 << 5 << Tokens { 902, 903, 904, 905, 906 };
    QTest::newRow("prompt exactly the context")
        << 2 << 5 << 5 << Tokens { 900, 901, 902, 903, 904 };
    QTest::newRow("empty history") << 0 << 2 << 5 << Tokens { 900, 901 };
}

void tst_LlamaBackend::fitTokenHistory()
{
    QFETCH(int, historySize);
    QFETCH(int, promptSize);
    QFETCH(int, contextSize);
    QFETCH(Tokens, expected);

    std::vector<llama_token> history = countingFrom(100, historySize);
    // fit_token_history trims the history in place and leaves the prompt appended to it, so each
    // expected list holds both, e.g. 3 + 2 tokens in a context of 5 give 100, 101, 102, 900, 901.
    fit_token_history(history, countingFrom(900, promptSize), contextSize);
    QCOMPARE(Tokens(history.begin(), history.end()), expected);
}

void tst_LlamaBackend::loadingAMissingFileThrows()
{
    LLMEngine engine(std::make_unique<LlamaBackend>());
    try {
        engine.loadModel("/nonexistent/answer.gguf", 0.05f, 0.7f);
        QFAIL("loading a missing file must throw");
    } catch (const std::runtime_error &error) {
        // The exact message is compared, so rewording the error in LlamaBackend::loadModel fails
        // this test.
        QCOMPARE(QString(error.what()),
            QString("LlamaBackend::loadModel: llama_model_load_from_file() failed"));
    }
}

void tst_LlamaBackend::generateBeforeLoadThrows()
{
    LlamaBackend backend;
    // Before loadModel the backend reports a context size of 0.
    QCOMPARE(backend.contextSize(), 0);
    try {
        backend.generate(question, true, {});
        QFAIL("generate before loadModel must throw");
    } catch (const std::runtime_error &error) {
        QCOMPARE(QString(error.what()),
            QString("LlamaBackend::generate: model/context/sampler not initialized"));
    }
}

void tst_LlamaBackend::generatesTheModelsSentence_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("sentenceFile");
    QTest::addColumn<bool>("stream");

    // Each row pairs a model with the sentence it always says. The two template rows expect the
    // same sentence as answer.gguf, so only the way the prompt is formatted differs.
    QTest::newRow("streamed") << "answer.gguf"
                              << "answer.txt" << true;
    QTest::newRow("not streamed") << "answer.gguf"
                                  << "answer.txt" << false;
    QTest::newRow("pieces split UTF-8 characters") << "answer-utf8.gguf"
                                                   << "answer-utf8.txt" << true;
    QTest::newRow("chat template llama.cpp does not know") << "answer-unknown-template.gguf"
                                                           << "answer.txt" << true;
    QTest::newRow("chat template that cannot be rendered") << "answer-broken-template.gguf"
                                                           << "answer.txt" << true;
}

void tst_LlamaBackend::generatesTheModelsSentence()
{
    QFETCH(QString, model);
    QFETCH(QString, sentenceFile);
    QFETCH(bool, stream);

    QFile sentence(modelPath(qPrintable(sentenceFile)));
    QVERIFY2(sentence.open(QIODevice::ReadOnly), qPrintable(sentence.fileName()));
    // Trimmed so that whitespace around the file's text does not count against the answer.
    const std::string expected = sentence.readAll().trimmed().toStdString();
    QVERIFY(!expected.empty());

    LLMEngine engine(std::make_unique<LlamaBackend>());
    engine.loadModel(modelPath(qPrintable(model)).toStdString(), 0.05f, 0.7f);
    QVERIFY(engine.contextSize() > 0);
    // Whatever the model was trained with, the loaded context must hold at most 4096 tokens.
    QVERIFY(engine.contextSize() <= 4096);

    std::vector<std::string> pieces;
    const std::string answer = engine.generate(
        question, stream, [&pieces](const std::string &piece) { pieces.push_back(piece); });
    QCOMPARE(QString::fromStdString(answer), QString::fromStdString(expected));

    // Without streaming the callback must never be called.
    if (!stream) {
        QVERIFY(pieces.empty());
        return;
    }
    // More than one piece, joined into exactly the answer: no bytes are lost or repeated where the
    // stream is split.
    QVERIFY(pieces.size() > 1);
    const std::string joined = std::accumulate(pieces.begin(), pieces.end(), std::string());
    QCOMPARE(joined, answer);
    if (model == "answer-utf8.gguf") {
        // At least one piece must end inside a multi-byte character for this model to matter.
        const bool splits = std::any_of(pieces.begin(), pieces.end(), [](const std::string &p) {
            // A last byte of the form 11xxxxxx is the lead byte of a multi-byte UTF-8 character,
            // so that piece ends before the character's continuation bytes.
            return !p.empty() && (static_cast<unsigned char>(p.back()) & 0xC0) == 0xC0;
        });
        QVERIFY(splits);
    }
}

void tst_LlamaBackend::choosesHowPromptsAreFormatted_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("route");

    // A template llama.cpp recognises takes the built-in route, one it does not know goes through
    // Jinja, and one that cannot be rendered falls back to ChatML.
    QTest::newRow("chatml") << "answer.gguf" << int(LlamaBackend::BuiltinTemplate);
    QTest::newRow("unknown template")
        << "answer-unknown-template.gguf" << int(LlamaBackend::JinjaTemplate);
    QTest::newRow("broken template")
        << "answer-broken-template.gguf" << int(LlamaBackend::ChatmlTemplate);
}

void tst_LlamaBackend::choosesHowPromptsAreFormatted()
{
    QFETCH(QString, model);
    QFETCH(int, route);

    LlamaBackend backend;
    backend.loadModel(modelPath(qPrintable(model)).toStdString(), 0.05f, 0.7f);
    QCOMPARE(int(backend.templateRoute()), route);
    backend.generate(question, false, {});

    // The template's own markers reach the model: "[[user]] " is how the unknown one opens a
    // user turn, in bytes this vocabulary spells one by one.
    const std::vector<llama_token> &history = backend.history();
    QVERIFY(!history.empty());
    int markers = 0;
    for (llama_token token : history)
        markers += token == 3 ? 1 : 0; // <|im_start|>
    // Markers are expected on the built-in and ChatML routes and none on the Jinja route, whose
    // template spells its turns in plain bytes.
    QCOMPARE(markers > 0, route != LlamaBackend::JinjaTemplate);
}

void tst_LlamaBackend::keepsHistoryAcrossRequests()
{
    auto backend = std::make_unique<LlamaBackend>();
    LlamaBackend *raw = backend.get();
    LLMEngine engine(std::move(backend));
    engine.loadModel(modelPath("answer.gguf").toStdString(), 0.05f, 0.7f);
    // A freshly loaded model starts with an empty history.
    QVERIFY(raw->history().empty());

    const std::string first = engine.generate(question, true, {});
    const std::vector<llama_token> afterFirst = raw->history();
    QVERIFY(!afterFirst.empty());

    const std::string second = engine.generate(question, true, {});
    // answer.gguf says its one sentence whatever comes before it, so the longer history in front
    // of the second request does not change the answer.
    QCOMPARE(second, first);
    const std::vector<llama_token> afterSecond = raw->history();
    // The second request decodes the first one's prompt, answer and end token in front of its
    // own prompt: the history only grows, by the same amount again.
    QCOMPARE(afterSecond.size(), 2 * afterFirst.size());
    // Checks both halves: the first equals the first request's history and the second repeats it
    // token for token.
    QVERIFY(std::equal(afterFirst.begin(), afterFirst.end(), afterSecond.begin()));
    QVERIFY(std::equal(afterFirst.begin(), afterFirst.end(),
        afterSecond.begin() + std::ptrdiff_t(afterFirst.size())));
}

void tst_LlamaBackend::endlessModelStopsAtTheContextSize()
{
    auto backend = std::make_unique<LlamaBackend>();
    LlamaBackend *raw = backend.get();
    LLMEngine engine(std::move(backend));
    // This model never ends its answer by itself, so only the context size can stop generation.
    engine.loadModel(modelPath("answer-endless.gguf").toStdString(), 0.05f, 0.7f);
    const int n = engine.contextSize();

    int pieces = 0;
    QElapsedTimer timer;
    timer.start();
    const std::string answer
        = engine.generate(question, true, [&pieces](const std::string &) { ++pieces; });
    // One piece per token and exactly n of them: the answer stops when it has produced as many
    // tokens as the context holds.
    QCOMPARE(pieces, n);
    QVERIFY(!answer.empty());
    // The time is only logged, not checked.
    qInfo("%d tokens in %lld ms", pieces, timer.elapsed());

    // The history grew past the context during the answer; the next request still fits and
    // ends the same way.
    QVERIFY(int(raw->history().size()) > n);
    pieces = 0;
    engine.generate(question, true, [&pieces](const std::string &) { ++pieces; });
    QCOMPARE(pieces, n);
}

void tst_LlamaBackend::tokenizesLongRunsInPieces_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("parseSpecial");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<int>("maxTokens"); // 0: no limit

    const QByteArray run = QByteArray(5000, 'a');
    QTest::newRow("words: as the library tokenizes them")
        << "answer.gguf" << QByteArray("<|im_start|>user\nHello there, how are you?<|im_end|>\n")
        << true << false << 0;
    // 2 * TokenizeRunBytes - 11 bytes of one letter stay below two pieces, so with cut false the
    // result must equal what common_tokenize gives for the whole text.
    QTest::newRow("a run shorter than two pieces: whole") << "answer.gguf"
        << QByteArray(2 * TokenizeRunBytes - 11, 'b') + "<|im_end|>\n" << true << false << 0;
    QTest::newRow("special tokens against a long run stay whole")
        << "answer.gguf" << "<|im_start|>" + run + "<|im_end|>\n<|im_start|>assistant\n" << true
        << true << 0;
    QTest::newRow("multi-byte characters are not cut")
        << "answer.gguf" << QString(3000, QChar(0x00e9)).toUtf8() + " end" << true << true << 0;
    // A cut inside a character would reach the encoder as U+FFFD, which it drops; a 256-byte
    // step falls inside one of three bytes, and inside one of four after a one-byte start.
    QTest::newRow("3-byte characters are not cut")
        << "retrieval.gguf" << QString(3000, QChar(0x4e2d)).toUtf8() << false << true << 0;
    QTest::newRow("4-byte characters are not cut")
        << "retrieval.gguf"
        << "a" + QString::fromUcs4(U"\U0002000B").repeated(1500).toUtf8() << false << true << 0;
    QTest::newRow("words and a run, encoder vocabulary")
        << "retrieval.gguf" << "summary of " + run + " and more words" << false << true << 0;
    // 200000 bytes with a limit of 512 tokens check that tokenizing stops near the limit instead
    // of covering the whole text.
    QTest::newRow("only the first tokens wanted")
        << "retrieval.gguf" << QByteArray(200000, 'x') << false << true << 512;
}

void tst_LlamaBackend::tokenizesLongRunsInPieces()
{
    QFETCH(QString, model);
    QFETCH(QByteArray, text);
    QFETCH(bool, parseSpecial);
    QFETCH(bool, cut);
    QFETCH(int, maxTokens);

    llama_model_params params = llama_model_default_params();
    // vocab_only loads just the vocabulary, which is enough to tokenize without reading the
    // weights.
    params.vocab_only = true;
    std::unique_ptr<llama_model, decltype(&llama_model_free)> loaded(
        llama_model_load_from_file(qPrintable(modelPath(qPrintable(model))), params),
        llama_model_free);
    QVERIFY(loaded);
    const llama_vocab *vocab = llama_model_get_vocab(loaded.get());

    const std::string input = text.toStdString();
    const std::vector<llama_token> whole = common_tokenize(vocab, input, true, parseSpecial);
    const std::vector<llama_token> pieces = tokenize_in_pieces(
        vocab, input, true, parseSpecial, maxTokens > 0 ? size_t(maxTokens) : SIZE_MAX);

    // Even where the text is cut into pieces, the first token and the last token must match the
    // whole-text tokenization.
    QCOMPARE(pieces.front(), whole.front());
    QCOMPARE(pieces.back(), whole.back());
    if (maxTokens > 0) {
        QVERIFY(pieces.size() >= size_t(maxTokens));
        // At least maxTokens, and at most TokenizeRunBytes + 1 beyond it.
        QVERIFY(pieces.size() <= size_t(maxTokens) + TokenizeRunBytes + 1);
        return;
    }
    // Rows with cut false must tokenize exactly as the library does.
    if (!cut) {
        QCOMPARE(pieces, whole);
        return;
    }
    // The same text apart from the spaces a seam may add, and the same special tokens.
    const auto withoutSpaces = [vocab](const std::vector<llama_token> &tokens) {
        QByteArray bytes = QByteArray::fromStdString(common_detokenize(vocab, tokens, true));
        bytes.replace(' ', "");
        return bytes;
    };
    QCOMPARE(withoutSpaces(pieces), withoutSpaces(whole));
    const auto specials = [vocab](const std::vector<llama_token> &tokens) {
        std::vector<llama_token> found;
        std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(found),
            [vocab](llama_token token) { return llama_vocab_is_control(vocab, token); });
        return found;
    };
    // Control tokens such as <|im_start|> must come out the same and in the same order, whatever
    // the seams did to the spaces.
    QCOMPARE(specials(pieces), specials(whole));
}

void tst_LlamaBackend::computesOnNoMoreThreadsThanCores_data()
{
    QTest::addColumn<int>("cores");
    QTest::addColumn<int>("threads");
    QTest::newRow("one core") << 1 << 1;
    QTest::newRow("two cores") << 2 << 2;
    QTest::newRow("three cores") << 3 << 3;
    QTest::newRow("four cores") << 4 << 4;
    QTest::newRow("six cores: the library's default of four") << 6 << 4;
}

// Both engines compute on the server's worker thread with one thread team: as many threads as
// the cores the server may run on (taskset, a container's CPU set), at most the library's default.
void tst_LlamaBackend::computesOnNoMoreThreadsThanCores()
{
    QFETCH(int, cores);
    QFETCH(int, threads);
    // The test's environment sets the retrieval engine's count; this test is about the default.
    const QByteArray setThreads = qgetenv("LLAMA_ARG_THREADS");
    qunsetenv("LLAMA_ARG_THREADS");
    // The guard puts the variable back when the test returns, including the early return of a
    // failed QCOMPARE or QSKIP.
    const auto restore = qScopeGuard([&setThreads] {
        if (!setThreads.isNull())
            qputenv("LLAMA_ARG_THREADS", setThreads);
    });
    // Narrows this thread to the first `cores` cores it may use. Both engines are expected to pick
    // their thread count from that set, and the destructor restores the affinity when the test
    // ends.
    PinnedCores pinned(cores);
    if (!pinned.isPinned())
        QSKIP("this machine lets the test run on fewer cores");

    LlamaBackend backend;
    backend.loadModel(modelPath("answer.gguf").toStdString(), 0.05f, 0.7f);
    // context is read directly through the friend access the backend grants this test.
    QCOMPARE(int(llama_n_threads(backend.context)), threads);
    QCOMPARE(int(llama_n_threads_batch(backend.context)), threads);
    // Retrieval sets its thread counts only when LLAMA_ARG_THREADS is unset, which is why the
    // variable was removed above.
    Retrieval retrieval(modelPath("retrieval.gguf").toUtf8().constData());
    QVERIFY(retrieval.isLoaded());
    QCOMPARE(int(llama_n_threads(retrieval.ctx)), threads);
    QCOMPARE(int(llama_n_threads_batch(retrieval.ctx)), threads);
}

QTEST_GUILESS_MAIN(tst_LlamaBackend)
#include "tst_llamabackend.moc"
