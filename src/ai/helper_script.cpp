// The inference script, carried inside the program so that the file in the data folder
// can be checked and restored before every run.
#include "ai/runner.hpp"

namespace quorin::ai {

// Takes the package root and token limit (256 by default) as arguments and the prompt from
// standard input, read to its end, so the caller must close that pipe. One JSON line goes out
// through finish, which exits at once with code 0 even on failure: callers must read `ok`, and
// nothing after a finish call runs. An engine copy that fails to import falls through to the next
// path. The first .gguf name listed is loaded. With 8 math cores but 4 available, 4 threads run;
// never fewer than 1. The script must not contain the raw string's closing sequence.
const std::string_view kInferenceHelperScript = R"JS(// AI engine helper: run by the workbench as a Node child process to answer one prompt with the local model.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const root = process.argv[2] ?? "";
const maxTokens = parseInt(process.argv[3] || "256", 10);
const reply = (value) => process.stdout.write(JSON.stringify(value) + "\n");
const finish = (value) => { reply(value); process.exit(0); };

let prompt = "";
try { prompt = fs.readFileSync(0, "utf8"); } catch { prompt = ""; }
prompt = prompt.trim();

let lib = null;
for (const candidate of [path.join(root, "vendor", "node-llama-cpp", "dist", "index.js"),
                         path.join(root, "node-llama-cpp", "dist", "index.js")]) {
  if (!fs.existsSync(candidate)) continue;
  try {
    const mod = await import(pathToFileURL(candidate).href);
    lib = mod.default ?? mod;
    break;
  } catch { /* a broken copy: try the next place */ }
}
if (!lib) finish({ ok: false, error: "本地推理引擎（node-llama-cpp）未安装，请安装 AI 分析插件" });

try {
  // The CPU build that ships in the package; nothing is built or fetched at run time.
  const llama = await lib.getLlama({ gpu: false, build: "never" });
  const models = path.join(root, "models");
  const noModel = { ok: false, error: "插件内未找到模型文件（models/*.gguf）" };
  if (!fs.existsSync(models)) finish(noModel);
  const file = fs.readdirSync(models).find((name) => name.toLowerCase().endsWith(".gguf"));
  if (!file) finish(noModel);
  const model = await llama.loadModel({ modelPath: path.join(models, file) });
  // One thread per core the program may use: more threads than cores only wait on each other.
  const threads = Math.max(1, Math.min(llama.cpuMathCores || 1, os.availableParallelism()));
  const context = await model.createContext({ contextSize: 4096, threads });
  // A model that carries no chat template of its own still gets a plain conversation.
  const template = model.fileInfo?.metadata?.tokenizer?.chat_template;
  const session = new lib.LlamaChatSession({
    contextSequence: context.getSequence(),
    ...(template ? {} : { chatWrapper: new lib.GeneralChatWrapper() }),
  });
  const answer = await session.prompt(prompt, { maxTokens, temperature: 0.3, topP: 0.9 });
  finish({ ok: true, text: String(answer).trim() });
} catch (e) {
  finish({ ok: false, error: "模型加载/生成失败：" + (e?.message ?? String(e)) + "（请确认本机内存满足模型运行需求）" });
}
)JS";

}  // namespace quorin::ai
