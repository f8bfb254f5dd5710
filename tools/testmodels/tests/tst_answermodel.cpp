/*
 * Loads the generated answer models through llama.cpp and checks them as the server would use
 * them: architecture, trained context and chatml template from the header, then generation. load()
 * replaces the model, context and sampler that every test function shares, and must run before
 * generate(). generate() renders the prompt with the model's own template, decodes it and samples
 * until an end-of-generation token or the token limit. Generated text is compared with the .txt
 * files written from the same scripts, so model and expected text cannot drift apart.
 */
#include <QtTest>

#include <llama.h>

#include <memory>
#include <vector>

namespace {

// The deleters let unique_ptr release llama.cpp objects through their own free functions.
struct ModelDeleter
{
    void operator()(llama_model *model) const { llama_model_free(model); }
};
struct ContextDeleter
{
    void operator()(llama_context *context) const { llama_free(context); }
};
struct SamplerDeleter
{
    void operator()(llama_sampler *sampler) const { llama_sampler_free(sampler); }
};

// One generation: the decoded bytes of each sampled token, the end token excluded; generate() also
// returns an empty Generation on any failure.
struct Generation
{
    QList<QByteArray> pieces;
    bool ended = false; // stopped on an end-of-generation token
    QByteArray endToken;

    // Joins with no separator, since the pieces already carry their spaces.
    QByteArray text() const { return pieces.join(); }
};

QByteArray modelPath(const char *file)
{
    // Files sit in the folder named by QUORVANE_MODELS_DIR, which initTestCase requires to be set.
    return qgetenv("QUORVANE_MODELS_DIR") + '/' + file;
}

QByteArray readText(const char *file)
{
    QFile text(QString::fromLocal8Bit(modelPath(file)));
    // An unreadable file gives an empty array, which the tests reject before comparing.
    return text.open(QIODevice::ReadOnly) ? text.readAll() : QByteArray();
}

bool isValidUtf8(const QByteArray &bytes)
{
    // Invalid sequences become U+FFFD in QString, so the round trip changes them: a lone "\xC3"
    // comes back as three other bytes.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

} // namespace

// Runs an answer test model the way the server does: its own chat template, min_p 0.05, then
// temperature 0.7, then a randomly seeded draw.
class tst_AnswerModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void loadsAsChatmlLlama_data();
    void loadsAsChatmlLlama();
    void answersWithItsSentenceEveryTime_data();
    void answersWithItsSentenceEveryTime();
    void utf8AnswerSplitsACharacterAcrossPieces();
    void endlessModelNeverEnds_data();
    void endlessModelNeverEnds();

private:
    bool load(const char *file);
    Generation generate(const QByteArray &system, const QByteArray &user, int maxTokens);

    std::unique_ptr<llama_model, ModelDeleter> m_model;
    std::unique_ptr<llama_context, ContextDeleter> m_context;
    std::unique_ptr<llama_sampler, SamplerDeleter> m_sampler;
};

void tst_AnswerModel::initTestCase()
{
    // Passes only errors through, keeping llama.cpp's load messages out of the test output.
    llama_log_set(
        [](ggml_log_level level, const char *text, void *) {
            if (level == GGML_LOG_LEVEL_ERROR)
                fputs(text, stderr);
        },
        nullptr);
    llama_backend_init();
    QVERIFY2(qEnvironmentVariableIsSet("QUORVANE_MODELS_DIR"), "QUORVANE_MODELS_DIR is not set");
}

void tst_AnswerModel::cleanupTestCase()
{
    // Sampler and context go before the model they were made from, and all of them before the
    // backend is freed.
    m_sampler.reset();
    m_context.reset();
    m_model.reset();
    llama_backend_free();
}

bool tst_AnswerModel::load(const char *file)
{
    // Drops the old sampler and context before replacing the model they were built on.
    m_sampler.reset();
    m_context.reset();
    llama_model_params modelParams = llama_model_default_params();
    // Replaces llama.cpp's default progress callback; returning true lets loading go on.
    modelParams.progress_callback = [](float, void *) { return true; };
    m_model.reset(llama_model_load_from_file(modelPath(file).constData(), modelParams));
    if (!m_model)
        return false;

    llama_context_params params = llama_context_default_params();
    params.n_ctx = 2048; // room for the endless model's 1000 tokens after the prompt
    params.no_perf = true;
    m_context.reset(llama_init_from_model(m_model.get(), params));

    // The server's chain: min_p 0.05 keeping at least one token, temperature 0.7, then a dist
    // sampler with LLAMA_DEFAULT_SEED. Against the answer models' logits of 30 to 0, min_p leaves
    // a single token, so the draw has no other to pick.
    llama_sampler_chain_params chainParams = llama_sampler_chain_default_params();
    chainParams.no_perf = true;
    m_sampler.reset(llama_sampler_chain_init(chainParams));
    llama_sampler_chain_add(m_sampler.get(), llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(m_sampler.get(), llama_sampler_init_temp(0.7f));
    llama_sampler_chain_add(m_sampler.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    // A failed model load has already returned; this reports a failed context.
    return m_context != nullptr;
}

Generation tst_AnswerModel::generate(
    const QByteArray &system, const QByteArray &user, int maxTokens)
{
    // An empty system message is left out, so the template renders only the user turn.
    std::vector<llama_chat_message> messages;
    if (!system.isEmpty())
        messages.push_back({ "system", system.constData() });
    messages.push_back({ "user", user.constData() });
    // nullptr asks for the model's default template from its header.
    const char *chatTemplate = llama_model_chat_template(m_model.get(), nullptr);
    QByteArray prompt(8192, '\0');
    // Returns the full rendered length even when it exceeds the buffer; a prompt longer than 8192
    // bytes, or an error, yields an empty Generation.
    const int length = llama_chat_apply_template(
        chatTemplate, messages.data(), messages.size(), true, prompt.data(), int(prompt.size()));
    if (length < 0 || length > prompt.size())
        return {};
    prompt.truncate(length);

    const llama_vocab *vocab = llama_model_get_vocab(m_model.get());
    std::vector<llama_token> tokens(size_t(prompt.size()) + 8);
    // add_special adds BOS; parse_special turns "<|im_start|>" and "<|im_end|>" in the text into
    // their control tokens instead of bytes. A negative count is the size needed, and the second
    // call uses it.
    int count = llama_tokenize(vocab, prompt.constData(), int(prompt.size()), tokens.data(),
        int(tokens.size()), true, true);
    if (count < 0) {
        tokens.resize(size_t(-count));
        count = llama_tokenize(vocab, prompt.constData(), int(prompt.size()), tokens.data(),
            int(tokens.size()), true, true);
    }
    if (count <= 0)
        return {};
    tokens.resize(size_t(count));

    // Clears the KV memory, so a second call on the same context starts from an empty cache, as
    // the twice-run test needs.
    llama_memory_clear(llama_get_memory(m_context.get()), true);
    Generation result;
    // The first decode takes the whole prompt; each later one only the token just sampled.
    llama_batch batch = llama_batch_get_one(tokens.data(), count);
    llama_token token = 0;
    for (int i = 0; i < maxTokens; ++i) {
        if (llama_decode(m_context.get(), batch) != 0)
            return {};
        // Index -1 samples from the logits of the batch's last token.
        token = llama_sampler_sample(m_sampler.get(), m_context.get(), -1);
        // An end-of-generation token is not added to pieces; ended and endToken record which one
        // stopped generation.
        if (llama_vocab_is_eog(vocab, token)) {
            result.ended = true;
            result.endToken = llama_vocab_get_text(vocab, token);
            break;
        }
        char piece[64];
        // special=true renders control tokens as text; every piece of these scripts fits in 64
        // bytes, and a negative size is kept as an empty piece.
        const int size = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
        result.pieces.append(QByteArray(piece, qMax(size, 0)));
        batch = llama_batch_get_one(&token, 1);
    }
    return result;
}

void tst_AnswerModel::loadsAsChatmlLlama_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("answer") << QByteArray("answer.gguf");
    QTest::newRow("utf8") << QByteArray("answer-utf8.gguf");
    QTest::newRow("endless") << QByteArray("answer-endless.gguf");
    QTest::newRow("endless, long words") << QByteArray("answer-endless-long.gguf");
}

void tst_AnswerModel::loadsAsChatmlLlama()
{
    QFETCH(QByteArray, file);
    QVERIFY(load(file.constData()));
    char architecture[32] = {};
    llama_model_meta_val_str(
        m_model.get(), "general.architecture", architecture, sizeof architecture);
    QCOMPARE(QByteArray(architecture), QByteArray("llama"));
    // 4096 is the llama.context_length the generator writes.
    QCOMPARE(llama_model_n_ctx_train(m_model.get()), 4096);

    const llama_chat_message message { "user", "Hi" };
    char prompt[256] = {};
    // Renders one user message with the generation prompt; chatml output here shows llama.cpp
    // recognised the template.
    const int length = llama_chat_apply_template(llama_model_chat_template(m_model.get(), nullptr),
        &message, 1, true, prompt, sizeof prompt);
    QCOMPARE(QByteArray(prompt, length),
        QByteArray("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"));
}

void tst_AnswerModel::answersWithItsSentenceEveryTime_data()
{
    // Rows vary the prompt, with an empty question, one quoting the answer and a 1240-character
    // one (31 characters 40 times), but the expected text depends only on the model file.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("textFile");
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QByteArray>("user");
    const QByteArray answer("answer.gguf");
    const QByteArray utf8("answer-utf8.gguf");
    QTest::newRow("question") << answer << QByteArray("answer.txt") << QByteArray()
                              << QByteArray("What colour is the lighthouse?");
    QTest::newRow("system and context")
        << answer << QByteArray("answer.txt")
        << QByteArray("Answer from the provided information.\n=== provided information ===\n"
                      "The lighthouse on the northern cliff is painted red and white.")
        << QByteArray("What colour is the lighthouse?");
    QTest::newRow("question quoting the answer")
        << answer << QByteArray("answer.txt") << QByteArray()
        << QByteArray("This answer comes from the local test model.");
    QTest::newRow("empty question")
        << answer << QByteArray("answer.txt") << QByteArray() << QByteArray();
    QTest::newRow("long prompt") << answer << QByteArray("answer.txt") << QByteArray()
                                 << QByteArray("Tell me more about the cliffs. ").repeated(40);
    QTest::newRow("utf8 question")
        << utf8 << QByteArray("answer-utf8.txt") << QByteArray() << QByteArray("Où est le café ?");
}

void tst_AnswerModel::answersWithItsSentenceEveryTime()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, textFile);
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, user);
    const QByteArray expected = readText(textFile.constData());
    QVERIFY(!expected.isEmpty());
    QVERIFY(load(file.constData()));

    // Twice on the same context and sampler: the draw is randomly seeded, the answer is not.
    for (int run = 0; run < 2; ++run) {
        // 100 tokens is far more than the nine pieces plus end token, so only the end token stops
        // the loop.
        const Generation generation = generate(system, user, 100);
        QCOMPARE(generation.text(), expected);
        QVERIFY(generation.ended);
        QCOMPARE(generation.endToken, QByteArray("<|im_end|>"));
    }
}

void tst_AnswerModel::utf8AnswerSplitsACharacterAcrossPieces()
{
    const QByteArray expected = readText("answer-utf8.txt");
    QVERIFY(isValidUtf8(expected));
    QVERIFY(expected.contains("\xC3\xA9")); // é
    QVERIFY(load("answer-utf8.gguf"));

    // An empty system array, so only the user turn is rendered.
    const Generation generation = generate({}, "Which café?", 100);
    QCOMPARE(generation.text(), expected);
    // The "<0xC3>" piece decodes to a lone lead byte, invalid UTF-8 on its own; at least one such
    // piece must appear.
    const auto broken = std::count_if(generation.pieces.begin(), generation.pieces.end(),
        [](const QByteArray &piece) { return !isValidUtf8(piece); });
    QVERIFY2(broken > 0, "no piece ends inside a character");
}

void tst_AnswerModel::endlessModelNeverEnds_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("sentencePieces");
    QTest::addColumn<int>("leastCharacters");
    // sentencePieces is the script's length; leastCharacters is a floor for 1000 tokens of text:
    // 200 passes of " This answer never ends." make 4800 characters, and 90 passes of 185
    // characters plus most of a 91st make about 16 800.
    QTest::newRow("endless") << QByteArray("answer-endless.gguf") << 5 << 4000;
    // Long enough that an answer as long as the context passes 50 000 characters.
    QTest::newRow("endless, long words") << QByteArray("answer-endless-long.gguf") << 11 << 16000;
}

void tst_AnswerModel::endlessModelNeverEnds()
{
    QFETCH(QByteArray, file);
    QFETCH(int, sentencePieces);
    QFETCH(int, leastCharacters);
    QVERIFY(load(file.constData()));
    // 1000 tokens fit in the 2048-token context after the short prompt.
    const Generation generation = generate({}, "Say something.", 1000);
    QVERIFY(!generation.ended);
    QCOMPARE(generation.pieces.size(), 1000);
    // It loops on its sentence rather than wandering.
    const QByteArray text = generation.text();
    // The sentence runs to the first '.', e.g. " This answer never ends." with its leading space;
    // the long script's only '.' ends its last piece.
    const QByteArray sentence = text.left(text.indexOf('.') + 1);
    QVERIFY(!sentence.isEmpty());
    // Each pass takes sentencePieces tokens, so 1000 tokens hold about 1000 / sentencePieces
    // passes; dividing by one more leaves slack: 166 for the short script, 83 for the long.
    QVERIFY(text.count(sentence) >= 1000 / (sentencePieces + 1));
    QVERIFY2(text.size() >= leastCharacters, QByteArray::number(text.size()).constData());
}

QTEST_GUILESS_MAIN(tst_AnswerModel)
#include "tst_answermodel.moc"
