// The inference runner: the reply-line protocol against a scripted `node`, the script
// file kept equal to the built-in text, the time limit, and the real script under the
// real Node.js with a stand-in inference library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "ai/runner.hpp"
#include "ai_fixture.hpp"
#include "core/paths.hpp"
#include "platform/child_process.hpp"

namespace quorin::ai::test {
namespace {

// Gives each test a data folder of its own. SetUp must create it, because the runner writes its
// script there and fails if the folder is missing.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(core::data_dir()); }
    fs::path bin() const { return dir.root() / "bin"; }
    quorin::test::TempDataDir dir;
};

TEST_F(RunnerTest, ReadsTheLastLineOfWhateverTheChildPrints) {
    struct Case {
        const char* body;
        bool ok;
        const char* text;  // the answer, or the start of the error
    };
    // The exit status does not matter once a valid reply line is there, and an empty text is a
    // valid answer. A blank line after the reply becomes the last line and so fails to parse. "ok"
    // must be the boolean true, so 1 counts as a failure, and an "error" that is not a string
    // gives way to the general message.
    const Case cases[] = {
        {R"(printf 'loading\n{"ok":true,"text":"答案"}\n')", true, "答案"},
        {R"(printf '{"ok":true,"text":"a"}\r\n')", true, "a"},
        {R"(printf '{"ok":true,"text":" spaced "}')", true, " spaced "},
        {R"(printf '{"ok":true,"text":""}\n')", true, ""},
        {R"(printf '{"ok":true,"text":"x"}\n'; exit 1)", true, "x"},
        {R"(printf '{"ok":true,"text":"a"}\n\n')", false, "推理结果解析失败："},
        {"true", false, "推理结果解析失败："},
        {R"(printf '\377\376 garbage\n')", false, "推理结果解析失败："},
        {"kill -SEGV $$", false, "推理结果解析失败："},
        {R"(printf '{"ok":true}\n')", false, "推理结果为空"},
        {R"(printf '{"ok":true,"text":7}\n')", false, "推理结果为空"},
        {R"(printf '{"ok":1,"text":"x"}\n')", false, "AI 推理失败"},
        {R"(printf '[true]\n')", false, "AI 推理失败"},
        {R"(printf '{"ok":false,"error":"模型坏了"}\n')", false, "模型坏了"},
        {R"(printf '{"ok":false,"error":3}\n')", false, "AI 推理失败"},
    };
    for (const auto& c : cases) {
        FakeNode node(bin(), c.body);
        auto r = run_local_inference("q", 256);
        EXPECT_EQ(r.ok, c.ok) << c.body << " -> " << r.text;
        // Answers must match in full; errors only by their start, since the parser's own words may
        // follow.
        if (c.ok) EXPECT_EQ(r.text, c.text) << c.body;
        else EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << c.body << " -> " << r.text;
    }
}

// A model stand-in flooding both streams: what it writes before its reply line is read
// and let go, its error stream is read and dropped past 64 kB, so the program grows by no
// more than the reply line while the answer still comes from the final line.
TEST_F(RunnerTest, AModelFloodingBothStreamsCostsNoMoreThanItsLastLine) {
    const std::string reply = R"(printf '{"ok":true,"text":"答案"}\n')";
    // head may cut the last line in the middle, so the echo ends it; otherwise the reply would be
    // glued to the noise and not stand on a line of its own.
    const std::string noise80 = "yes 'loading model layer 0123456789' | head -c 80000000; echo";
    const std::string err80 = "head -c 80000000 /dev/zero >&2";
    const std::string line20 = "head -c 20000000 /dev/zero | tr '\\0' 'x'";
    struct Case {
        const char* what;
        std::string body;
        bool ok;
        std::string text;   // the answer, or the error
        long max_growth_kb;  // 0: not measured
    };
    const std::string too_long = "推理结果解析失败：最后一行超过 16 MB";
    // The limit for one line is 16 MB: 15 MB passes, 20 MB fails, but only when it is the last
    // line. The first case fills both streams at the same time, which would block the child if one
    // were read to its end before the other. The bound of 24 MB leaves room for one line at the
    // limit and is far below the 80 MB written.
    const Case cases[] = {
        {"80 MB of lines and 80 MB of errors at once, then the reply",
         "(" + noise80 + ") & (" + err80 + ") & wait; " + reply, true, "答案", 24 * 1024},
        {"a 20 MB line, then the reply", line20 + "; echo; " + reply, true, "答案", 24 * 1024},
        {"the reply, then a 20 MB last line", reply + "; " + line20, false, too_long, 24 * 1024},
        {"the reply, then a 20 MB line ending in a line break", reply + "; " + line20 + "; echo", false, too_long, 0},
        {"a reply of 15 MB", R"(printf '{"ok":true,"text":"'; head -c 15000000 /dev/zero | tr '\0' 'a'; printf '"}\r\n')",
         true, std::string(15000000, 'a'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeNode node(bin(), c.body);
        PeakMemory peak;
        auto r = run_local_inference("q", 256, 120000);
        // Taken before the checks, so that memory they use is not counted.
        const long growth = peak.growth_kb();
        EXPECT_EQ(r.ok, c.ok);
        // A plain comparison, because EXPECT_EQ would print up to 15 MB on failure.
        EXPECT_TRUE(r.text == c.text) << r.text.substr(0, 200);
        if (c.max_growth_kb && peak.reset()) {
            EXPECT_LT(growth, c.max_growth_kb);
        }
        // Nothing of the run stays on disk but the script and the stand-in's own notes.
        EXPECT_TRUE(fs::exists(core::data_dir() / kInferenceHelperName));
    }
}

TEST_F(RunnerTest, TheLastLineIsTheSameHoweverTheOutputArrives) {
    const std::string outputs[] = {"a\nb\n", "a\nb", "a\n\n", "", "\n", "x\r\n", "one\ntwo\r\nthree"};
    for (const auto& out : outputs) {
        for (std::size_t step : {1u, 2u, 3u, 100u}) {
            LastLine last(64);
            for (std::size_t i = 0; i < out.size(); i += step) last.take(std::string_view(out).substr(i, step));
            EXPECT_EQ(last.line().value_or("<none>"), last_output_line(out)) << out << " by " << step;
        }
    }
    // "a\n\n" gives an empty line, not "a": one line break ends the last line, and a second one
    // makes a new, empty last line.
    const std::string expected[] = {"b", "b", "", "", "", "x", "three"};
    for (std::size_t i = 0; i < std::size(outputs); ++i) EXPECT_EQ(last_output_line(outputs[i]), expected[i]);
    // With a limit of 4 the pieces join into "123456", which is too long but is followed by "ok".
    // Then "12345" begins a new last line one character over the limit, and the result becomes
    // nullopt instead of falling back to "ok".
    LastLine last(4);
    for (std::string_view piece : {"12", "345", "6\n", "ok\n"}) last.take(piece);
    EXPECT_EQ(last.line(), "ok") << "a long line before the last costs nothing";
    last.take("12345");
    EXPECT_EQ(last.line(), std::nullopt);
}

TEST_F(RunnerTest, PassesScriptPackageAndBudgetAndThePromptUnchanged) {
    FakeNode node(bin(), R"(printf '{"ok":true,"text":"x"}\n')");
    // The outer spaces and the final line break must arrive as they are: the runner does not trim,
    // the script does.
    const std::string prompt = "  第一行\n第二行 \n";
    ASSERT_TRUE(run_local_inference(prompt, 512).ok);
    const auto data = core::data_dir();
    EXPECT_EQ(node.args(), (data / kInferenceHelperName).string() + "\n" + (data / "plugins" / "ai-analysis").string() +
                               "\n512\n");
    EXPECT_EQ(node.input(), prompt);
}

TEST_F(RunnerTest, KeepsTheScriptFileEqualToTheBuiltInText) {
    FakeNode node(bin(), R"(printf '{"ok":true,"text":"x"}\n')");
    const auto script = core::data_dir() / kInferenceHelperName;
    ASSERT_TRUE(run_local_inference("q", 1).ok);
    EXPECT_EQ(read_all(script), kInferenceHelperScript);

    // A file replaced by a new one gets another inode, so equal numbers show that the second run
    // kept the first file.
    struct stat first{}, second{};
    ::stat(script.c_str(), &first);
    ASSERT_TRUE(run_local_inference("q", 1).ok);
    ::stat(script.c_str(), &second);
    EXPECT_EQ(first.st_ino, second.st_ino) << "an equal file is left alone";

    // Only the last byte differs and the length is the same, so a check of existence or size would
    // miss the change.
    std::string changed(kInferenceHelperScript);
    changed.back() = '#';
    write_file(script, changed);
    ASSERT_TRUE(run_local_inference("q", 1).ok);
    EXPECT_EQ(read_all(script), kInferenceHelperScript);
}

TEST_F(RunnerTest, FailuresBeforeTheChildRuns) {
    {
        FakeNode none(bin() / "empty", std::nullopt, false);
        auto r = run_local_inference("q", 256);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "无法启动 Node.js（No such file or directory (os error 2)），AI 分析需要安装 Node.js 或使用经典版");
    }
    fs::remove_all(core::data_dir());  // the runner does not create the data folder
    FakeNode node(bin(), R"(printf '{"ok":true,"text":"x"}\n')");
    auto r = run_local_inference("q", 256);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text.rfind("写入推理助手脚本失败：", 0), 0u) << r.text;
    // The script is written before node is started, so a failed write means no child at all.
    EXPECT_FALSE(node.ran());
}

TEST_F(RunnerTest, TheTimeLimitKillsAChildThatNeverAnswers) {
    // exec turns the shell into the sleep, so the process to kill is the child itself. The
    // unfinished "partial" must not show up in the error text.
    FakeNode node(bin(), "printf 'partial'; exec sleep 60");
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_local_inference("q", 256, 300);
    // The limit is 300 ms. The bound is generous for slow machines yet well below the 60 s the
    // child would take by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "推理超时");
}

// A model that answers and exits while processes it started (one holding its output, one
// in a session of its own) sleep on: the answer comes at once, and they are gone with it.
TEST_F(RunnerTest, AnAnswerIsNotHeldByWhatTheModelStarted) {
    const auto pids = bin() / "pids";
    FakeNode node(bin(), "(setsid sleep 300 & echo $! >> '" + pids.string() + "'); sleep 300 & echo $! >> '" +
                             pids.string() + "'; printf '{\"ok\":true,\"text\":\"答案\"}\\n'");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_local_inference("q", 256, 120000);
    // 100 s lies below both the 120 s limit and the 300 s sleeps, so waiting for either would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(100));
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "答案");
    std::ifstream in(pids);
    int count = 0;
    for (long pid; in >> pid; ++count) {
        const char state = quorin::test::process_state(pid);
        // A zombie ('Z') counts as gone: it has ended and only waits to be reaped.
        EXPECT_TRUE(state == 0 || state == 'Z') << "still running: " << pid;
    }
    // Without this count an empty pid file would pass, as the loop would check nothing.
    EXPECT_EQ(count, 2);
}

// ---------------------------------------------------------------- the real script

// A stand-in for the inference library with the operations the script uses; its answer
// reports what it was asked, so the test sees the script's side of the protocol.
std::string stand_in_library(const std::string& marker) {
    // The marker tells which of several copies was loaded; it is pasted into a JavaScript string
    // unescaped, so keep it plain. A model file whose name starts with "broken" fails to load. The
    // metadata has no chat template, which makes the script choose the general wrapper. The answer
    // is JSON, so it ends up as JSON inside the reply's "text".
    return R"JS(import path from "node:path";
export class GeneralChatWrapper { constructor() { this.general = true; } }
export async function getLlama(options) {
  return {
    async loadModel({ modelPath }) {
      if (path.basename(modelPath).startsWith("broken")) throw new Error("bad magic");
      return {
        fileInfo: { metadata: { tokenizer: {} } },
        async createContext({ contextSize }) {
          return { getSequence() { return { modelPath, contextSize, options }; } };
        },
      };
    },
  };
}
export class LlamaChatSession {
  constructor(o) { this.o = o; }
  async prompt(prompt, opts) {
    const s = this.o.contextSequence;
    return "  " + JSON.stringify({ marker: ")JS" + marker + R"JS(", prompt, opts, model: path.basename(s.modelPath),
      contextSize: s.contextSize, llama: s.options, general: !!(this.o.chatWrapper && this.o.chatWrapper.general) }) + "\n";
  }
}
)JS";
}

// Runs the built-in script under the installed Node.js. The base SetUp goes first to create the
// data folder, and a skip in SetUp keeps the test body from running.
class RealScriptTest : public RunnerTest {
protected:
    void SetUp() override {
        RunnerTest::SetUp();
        if (!platform::find_on_path("node")) GTEST_SKIP() << "Node.js is not on PATH";
    }
    fs::path root() const { return ai_plugin_dir(); }
    json answer(const std::string& prompt = " 你好 \n", std::uint32_t budget = 77) {
        auto r = run_local_inference(prompt, budget, 60000);
        last_error = r.ok ? "" : r.text;
        if (!r.ok) return json();
        return json::parse(r.text);
    }
    std::string last_error;
};

TEST_F(RealScriptTest, LoadsTheLibraryAndAsksTheFirstModelFile) {
    // Both copies would work, so the marker shows that the one under vendor is tried first.
    write_file(root() / "vendor/node-llama-cpp/dist/index.js", stand_in_library("vendor"));
    write_file(root() / "node-llama-cpp/dist/index.js", stand_in_library("top"));
    write_file(root() / "models/NOTES.txt", "");
    // NOTES.txt must be passed over, and the upper-case extension still counts as a model.
    write_file(root() / "models/Tiny.GGUF", "");
    auto a = answer();
    ASSERT_TRUE(a.is_object()) << last_error;
    EXPECT_EQ(a["marker"], "vendor");
    EXPECT_EQ(a["prompt"], "你好");
    EXPECT_EQ(a["model"], "Tiny.GGUF");
    EXPECT_EQ(a["contextSize"], 4096);
    EXPECT_EQ(a["opts"], json::parse(R"({"maxTokens":77,"temperature":0.3,"topP":0.9})"));
    EXPECT_EQ(a["llama"], json::parse(R"({"build":"never","gpu":false})"));
    EXPECT_TRUE(a["general"]) << "a model without a chat template gets the general wrapper";
}

TEST_F(RealScriptTest, ABrokenFirstCandidateFallsBackToTheSecond) {
    // This copy exists but throws while it is imported, so falling back has to cover a failed load
    // and not just a missing file.
    write_file(root() / "vendor/node-llama-cpp/dist/index.js", "throw new Error('half copied');");
    write_file(root() / "node-llama-cpp/dist/index.js", stand_in_library("top"));
    write_file(root() / "models/a.gguf", "");
    auto a = answer();
    ASSERT_TRUE(a.is_object()) << last_error;
    EXPECT_EQ(a["marker"], "top");
}

TEST_F(RealScriptTest, ErrorTextsOfTheScript) {
    struct Case {
        std::vector<std::string> files;
        std::string error;
    };
    const std::string no_model = "插件内未找到模型文件（models/*.gguf）";
    // The library is looked for before the model, so an empty folder reports the library. An
    // unfinished "a.gguf.part" is not taken for a model. When loading fails, the library's own
    // message, "bad magic", is kept inside the text.
    const Case cases[] = {
        {{}, "本地推理引擎（node-llama-cpp）未安装，请安装 AI 分析插件"},
        {{"node-llama-cpp/dist/index.js"}, no_model},
        {{"node-llama-cpp/dist/index.js", "models/a.gguf.part", "models/readme"}, no_model},
        {{"node-llama-cpp/dist/index.js", "models/broken.gguf"},
         "模型加载/生成失败：bad magic（请确认本机内存满足模型运行需求）"},
    };
    for (const auto& c : cases) {
        // Start from an empty folder, or files of the case before would hide the error expected
        // next.
        fs::remove_all(root());
        fs::create_directories(root());
        for (const auto& f : c.files)
            write_file(root() / f, f.find("index.js") != std::string::npos ? stand_in_library("top") : "");
        // answer() sets last_error, so it has to run before the comparison.
        EXPECT_TRUE(answer().is_null());
        EXPECT_EQ(last_error, c.error);
    }
}

TEST_F(RealScriptTest, AMissingBudgetArgumentMeans256) {
    write_file(root() / "node-llama-cpp/dist/index.js", stand_in_library("top"));
    write_file(root() / "models/a.gguf", "");
    // The runner passes a budget on each run, so this test starts a copy of the script directly.
    // The .mjs ending makes Node.js load it as an ES module.
    write_file(core::data_dir() / "helper.mjs", std::string(kInferenceHelperScript));
    // The budget is left out in the first run and is an empty string in the second; both must give
    // the default.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{root().string()}, std::vector<std::string>{root().string(), ""}}) {
        platform::ChildRequest req;
        req.program = "node";
        req.args = {(core::data_dir() / "helper.mjs").string()};
        req.args.insert(req.args.end(), args.begin(), args.end());
        req.input = "q";
        auto r = platform::run_child(req);
        ASSERT_TRUE(r.ok()) << r.err;
        auto reply = json::parse(last_output_line(r.out));
        EXPECT_EQ(json::parse(reply["text"].get<std::string>())["opts"]["maxTokens"], 256);
    }
}

}  // namespace
}  // namespace quorin::ai::test
