/*
 * Builds llama-architecture GGUF files for the tests and the benchmarks. The answer model's
 * weights make it emit a fixed script of pieces for any prompt; the 1B-class model has seeded
 * random f16 weights. SpmVocab lays out the vocabulary both use, and set_llama_keys writes the
 * header keys they share. write_answer_model turns a script into a bigram state machine held in
 * the embedding and output matrices. script_text renders a script as its pieces decode, so the
 * tests can compare generated text with a file written from the same script.
 */
#include "llamamodels.h"

#include "ggufwriter.h"
#include "seededrandom.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace {

// llama.cpp's token types.
enum TokenType { Normal = 1, Unknown = 2, Control = 3, Byte = 6 };

// Must stay the id of "<|im_end|>", the third token SpmVocab adds; the header names it the end
// token, and a non-looping answer model emits it after its last piece.
constexpr int endTokenId = 2;
// Gives the byte token's spelling, e.g. 65 gives "<0x41>"; six characters plus the terminator fit
// in the 8-byte buffer.
std::string byte_piece(int byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", byte);
    return text;
}

// Accepts only six-character pieces of the form "<0xHH>" and returns their byte, e.g. "<0xC3>"
// gives 195; the trailing %c must read '>', so an unclosed or longer piece is refused.
bool is_byte_piece(const std::string &piece, int *byte)
{
    unsigned value = 0;
    char tail = 0;
    if (piece.size() != 6 || std::sscanf(piece.c_str(), "<0x%2X%c", &value, &tail) != 2
        || tail != '>')
        return false;
    *byte = static_cast<int>(value);
    return true;
}

// Control tokens, the 256 byte tokens (so any prompt tokenises), then the script's own pieces.
struct SpmVocab
{
    // Parallel by token id: tokens[i] is the text and types[i] its TokenType, while ids maps a
    // text back to its id.
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    std::map<std::string, int> ids;

    // Ids are fixed by order: <unk> 0, <s> 1, <|im_end|> 2, <|im_start|> 3, byte tokens 4 to 259,
    // the lone space 260, then script pieces from 261. Pieces already present, such as the byte
    // pieces of the UTF-8 script, keep their existing id and are not added twice; answer_script
    // gives 270 tokens.
    explicit SpmVocab(const AnswerScript &script)
    {
        add("<unk>", Unknown);
        add("<s>", Control);
        add("<|im_end|>", Control);
        add("<|im_start|>", Control);
        for (int byte = 0; byte < 256; ++byte)
            add(byte_piece(byte), Byte);
        // A space on its own, so that prompts do not spell every space as three bytes.
        add("▁", Normal);
        for (const std::string &piece : script.pieces) {
            if (!ids.count(piece))
                add(piece, Normal);
        }
    }

    // Appends with the next free id; adding a text twice would leave ids pointing at the later
    // copy, which is why the constructor checks ids first.
    void add(const std::string &text, TokenType type)
    {
        ids[text] = static_cast<int>(tokens.size());
        tokens.push_back(text);
        types.push_back(type);
    }
};

// Writes the header keys both models share: the sizes, a vocabulary with all scores zero, BOS 1
// added to prompts, EOS endTokenId not added, and the chat template. The rope dimension is the
// head width, width / heads: 64 / 4 = 16 for the answer model, 2048 / 32 = 64 for the 1B shape.
void set_llama_keys(GgufWriter &gguf, const SpmVocab &vocab, const char *name, int width,
    int feedForward, int layers, int heads, int kvHeads, float ropeBase,
    const std::string &chatTemplate = chatml_template())
{
    gguf.setString("general.name", name);
    gguf.setU32("llama.context_length", 4096);
    gguf.setU32("llama.embedding_length", width);
    gguf.setU32("llama.feed_forward_length", feedForward);
    gguf.setU32("llama.block_count", layers);
    gguf.setU32("llama.attention.head_count", heads);
    gguf.setU32("llama.attention.head_count_kv", kvHeads);
    gguf.setF32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf.setU32("llama.rope.dimension_count", width / heads);
    gguf.setF32("llama.rope.freq_base", ropeBase);

    gguf.setString("tokenizer.ggml.model", "llama");
    gguf.setStrings("tokenizer.ggml.tokens", vocab.tokens);
    gguf.setF32s("tokenizer.ggml.scores", std::vector<float>(vocab.tokens.size(), 0.0f));
    gguf.setI32s("tokenizer.ggml.token_type", vocab.types);
    gguf.setU32("tokenizer.ggml.unknown_token_id", 0);
    gguf.setU32("tokenizer.ggml.bos_token_id", 1);
    gguf.setU32("tokenizer.ggml.eos_token_id", endTokenId);
    gguf.setBool("tokenizer.ggml.add_bos_token", true);
    gguf.setBool("tokenizer.ggml.add_eos_token", false);
    gguf.setString("tokenizer.chat_template", chatTemplate);
}

// Fill callback for norm weights, so RMS normalisation leaves its normalised input unscaled.
void ones(float *values, int64_t count)
{
    std::fill(values, values + count, 1.0f);
}

} // namespace

// Renders each message as "<|im_start|>role\ncontent<|im_end|>\n"; the generation prompt appends
// "<|im_start|>assistant\n".
std::string chatml_template()
{
    return "{% for message in messages %}"
           "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
           "'\\n' }}"
           "{% endfor %}"
           "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
}

std::string unknown_template()
{
    return "{% for message in messages %}"
           "{{ '[[' + message['role'] + ']] ' + message['content'] + '\\n' }}"
           "{% endfor %}"
           "{% if add_generation_prompt %}{{ '[[assistant]] ' }}{% endif %}";
}

// The output expression closes with a single "}" and the for loop is never closed, so the text
// cannot be parsed as a template.
std::string broken_template()
{
    return "{% for message in messages %}{{ '[[' + message['role'] + ']] ' }";
}

// Decodes to "This answer comes from the local test model.": nine pieces, then the end token.
const AnswerScript &answer_script()
{
    static const AnswerScript script {
        { "This", "▁answer", "▁comes", "▁from", "▁the", "▁local", "▁test", "▁model", "." }, false
    };
    return script;
}

const AnswerScript &answer_utf8_script()
{
    // "é" as its two byte tokens, so one generated piece ends inside the character.
    static const AnswerScript script {
        { "The", "▁caf", "<0xC3>", "<0xA9>", "▁serves", "▁this", "▁answer", "." }, false
    };
    return script;
}

const AnswerScript &answer_endless_script()
{
    // Loops: after "." it starts again at "▁This", so it never emits the end token.
    static const AnswerScript script { { "▁This", "▁answer", "▁never", "▁ends", "." }, true };
    return script;
}

// One pass is 11 pieces and 185 characters, about 16.8 characters a token, so 4096 tokens come to
// some 69 000 characters.
const AnswerScript &answer_endless_long_script()
{
    // Long words, so that an answer as long as the context runs to some 70 000 characters.
    static const AnswerScript script {
        { "▁Notwithstanding", "▁extraordinarily", "▁uncharacteristic", "▁circumstances,",
            "▁interdisciplinary", "▁misunderstandings", "▁disproportionately", "▁overshadowed",
            "▁institutionalised", "▁counterproductive", "▁recommendations." },
        true
    };
    return script;
}

// Byte pieces become their raw byte, and each three-byte UTF-8 "▁" inside a piece becomes one
// space: "▁caf" gives " caf", and "<0xC3>" then "<0xA9>" give "é".
std::string script_text(const AnswerScript &script)
{
    std::string text;
    for (const std::string &piece : script.pieces) {
        int byte = 0;
        if (is_byte_piece(piece, &byte)) {
            text += static_cast<char>(byte);
            continue;
        }
        for (size_t i = 0; i < piece.size();) {
            if (piece.compare(i, 3, "▁") == 0) {
                text += ' ';
                i += 3;
            } else {
                text += piece[i++];
            }
        }
    }
    return text;
}

// A prompt whose last token is no script piece sits in state 0, so generation starts at pieces[0]
// and each piece leads to the next.
bool write_answer_model(const AnswerScript &script, const std::string &path, std::string &error,
    const std::string &chatTemplate, PoolingType pooling)
{
    const SpmVocab vocab(script);
    // n is both the model width and the number of states, so states 0 to steps must fit in 64
    // columns, which allows at most 63 pieces.
    const int n = 64;
    const auto vocabSize = static_cast<int64_t>(vocab.tokens.size());
    const auto steps = static_cast<int>(script.pieces.size());
    // Script piece i owns state i + 1; every other token is in state 0, the start.
    // A bigram table gives each token one successor, so no piece may appear twice.
    const std::set<std::string> unique(script.pieces.begin(), script.pieces.end());
    if (steps + 1 > n || static_cast<int>(unique.size()) != steps) {
        error = "the answer script needs unique pieces and at most 63 of them";
        return false;
    }
    // state[token] is the column of its one-hot embedding; next[s] is the token predicted from
    // state s. For answer_script, next[0] is "This" (state 1), next[1] is "▁answer", and "." has
    // state 9, whose next[9] is the end token 2.
    std::vector<int> state(vocab.tokens.size(), 0);
    std::vector<int> next(steps + 1);
    for (int i = 0; i < steps; ++i) {
        state[vocab.ids.at(script.pieces[i])] = i + 1;
        next[i] = vocab.ids.at(script.pieces[i]);
    }
    // A looping script points its last state back at the first piece instead of the end token.
    next[steps] = script.loops ? vocab.ids.at(script.pieces[0]) : endTokenId;

    GgufWriter gguf("llama");
    // Width 64, feed-forward 128, one layer, four heads with four KV heads, rope base 10000.
    set_llama_keys(gguf, vocab, "quorvane-answer-test", n, 2 * n, 1, 4, 4, 10000.0f, chatTemplate);
    // NoPooling writes no key at all; any other type is written as its number, 3 for last-token
    // pooling.
    if (pooling != NoPooling)
        gguf.setU32("llama.pooling_type", pooling);

    // Attention and feed-forward outputs are zero, so the logits depend on the last token only:
    // its one-hot state vector, RMS-normalised to 8, times 3.75 gives the next piece a logit of
    // 30 against 0 for every other token.
    gguf.addTensor(
        "token_embd.weight", GGML_TYPE_F32, { n, vocabSize }, [&state, n](float *values, int64_t) {
            // ne0 = n is the contiguous dimension, so row t starts at t * n and its one-hot entry
            // sits at column state[t].
            for (size_t t = 0; t < state.size(); ++t)
                values[t * n + state[t]] = 1.0f;
        });
    gguf.addTensor("output_norm.weight", GGML_TYPE_F32, { n }, ones);
    gguf.addTensor(
        "output.weight", GGML_TYPE_F32, { n, vocabSize }, [&next, n](float *values, int64_t) {
            // Row next[s] gets 3.75 at column s, so state s raises only that token's logit.
            for (size_t s = 0; s < next.size(); ++s)
                values[next[s] * n + s] = 3.75f;
        });
    gguf.addTensor("blk.0.attn_norm.weight", GGML_TYPE_F32, { n }, ones);
    gguf.addTensor("blk.0.attn_q.weight", GGML_TYPE_F32, { n, n });
    gguf.addTensor("blk.0.attn_k.weight", GGML_TYPE_F32, { n, n });
    gguf.addTensor("blk.0.attn_v.weight", GGML_TYPE_F32, { n, n });
    gguf.addTensor("blk.0.attn_output.weight", GGML_TYPE_F32, { n, n });
    gguf.addTensor("blk.0.ffn_norm.weight", GGML_TYPE_F32, { n }, ones);
    gguf.addTensor("blk.0.ffn_gate.weight", GGML_TYPE_F32, { n, 2 * n });
    gguf.addTensor("blk.0.ffn_up.weight", GGML_TYPE_F32, { n, 2 * n });
    gguf.addTensor("blk.0.ffn_down.weight", GGML_TYPE_F32, { 2 * n, n });
    return gguf.write(path, error);
}

bool write_llama_1b_shape(const std::string &path, std::string &error)
{
    // Uses the small answer-script vocabulary, so the embedding and output matrices are 2048 by
    // 270 rather than a real vocabulary's size.
    const SpmVocab vocab(answer_script());
    const int n = 2048;
    const int ff = 8192;
    const int layers = 16;
    const int heads = 32;
    const int kvHeads = 8;
    // KV projections are narrower under grouped-query attention: 2048 / 32 * 8 = 512.
    const int kvWidth = n / heads * kvHeads;
    const auto vocabSize = static_cast<int64_t>(vocab.tokens.size());
    const float scale = 0.035f;
    GgufWriter gguf("llama");
    set_llama_keys(
        gguf, vocab, "quorvane-llama-1b-shape", n, ff, layers, heads, kvHeads, 500000.0f);
    gguf.setU32("general.file_type", 1); // mostly f16

    // Each matrix is f16, filled by a SeededRandom keyed on the tensor's name with scale 0.035;
    // name is captured by value, so a callback run after matrix returns does not depend on the
    // caller's temporary string.
    const auto matrix = [&](const std::string &name, int64_t ne0, int64_t ne1) {
        gguf.addTensor(name, GGML_TYPE_F16, { ne0, ne1 },
            [name, scale](float *v, int64_t c) { SeededRandom(name).fill(v, c, scale); });
    };
    matrix("token_embd.weight", n, vocabSize);
    gguf.addTensor("output_norm.weight", GGML_TYPE_F32, { n }, ones);
    matrix("output.weight", n, vocabSize);
    // Sixteen identically shaped blocks named blk.0. to blk.15.
    for (int layer = 0; layer < layers; ++layer) {
        const std::string blk = "blk." + std::to_string(layer) + ".";
        gguf.addTensor(blk + "attn_norm.weight", GGML_TYPE_F32, { n }, ones);
        matrix(blk + "attn_q.weight", n, n);
        matrix(blk + "attn_k.weight", n, kvWidth);
        matrix(blk + "attn_v.weight", n, kvWidth);
        matrix(blk + "attn_output.weight", n, n);
        gguf.addTensor(blk + "ffn_norm.weight", GGML_TYPE_F32, { n }, ones);
        matrix(blk + "ffn_gate.weight", n, ff);
        matrix(blk + "ffn_up.weight", n, ff);
        matrix(blk + "ffn_down.weight", ff, n);
    }
    return gguf.write(path, error);
}
