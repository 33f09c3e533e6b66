// Drives the local API with the official openai client library and prints what it saw
// as one JSON object. Environment: OPENAI_PACKAGE_DIR (the unpacked package), BASE_URL,
// API_KEY.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const { default: OpenAI } = await import(pathToFileURL(path.join(process.env.OPENAI_PACKAGE_DIR, 'index.mjs')).href);
const client = new OpenAI({ baseURL: process.env.BASE_URL, apiKey: process.env.API_KEY, maxRetries: 0, timeout: 60000 });
const report = {};

const models = await client.models.list();
report.models = models.data.map((m) => m.id);

const messages = [{ role: 'user', content: 'Count to 5' }];
const chat = await client.chat.completions.create({ model: 'local', messages, max_tokens: 16, temperature: 0 });
report.chat = { object: chat.object, role: chat.choices[0].message.role, content: chat.choices[0].message.content,
                finish: chat.choices[0].finish_reason, usage: chat.usage };

const chatStream = await client.chat.completions.create({
  model: 'local', messages, max_tokens: 16, temperature: 0, stream: true,
});
report.chatStream = { chunks: 0, content: '', finish: null };
for await (const chunk of chatStream) {
  report.chatStream.chunks += 1;
  report.chatStream.content += chunk.choices[0].delta.content ?? '';
  if (chunk.choices[0].finish_reason) report.chatStream.finish = chunk.choices[0].finish_reason;
}

// The stream helper builds the whole message from the deltas and checks it as it ends.
const helper = client.chat.completions.stream({
  model: 'local', messages, max_tokens: 16, temperature: 0, stream_options: { include_usage: true },
});
let helperDeltas = '';
helper.on('content', (delta) => { helperDeltas += delta; });
const final = await helper.finalChatCompletion();
report.streamHelper = { role: final.choices[0].message.role, content: final.choices[0].message.content,
                        deltas: helperDeltas, finish: final.choices[0].finish_reason, usage: final.usage };

try {
  await client.chat.completions.create({
    model: 'local', messages, max_tokens: 4,
    tools: [{ type: 'function', function: { name: 'lookup', parameters: { type: 'object', properties: {} } } }],
    tool_choice: 'required',
  });
  report.requiredTool = { status: 200 };
} catch (error) {
  report.requiredTool = { status: error.status, code: error.code, message: error.message };
}

const completion = await client.completions.create({ model: 'local', prompt: 'Once upon', max_tokens: 16, temperature: 0 });
report.completion = { object: completion.object, text: completion.choices[0].text, usage: completion.usage };

const completionStream = await client.completions.create({
  model: 'local', prompt: 'Once upon', max_tokens: 16, temperature: 0, stream: true,
});
report.completionStream = { chunks: 0, text: '', finish: null };
for await (const chunk of completionStream) {
  report.completionStream.chunks += 1;
  report.completionStream.text += chunk.choices[0].text;
  if (chunk.choices[0].finish_reason) report.completionStream.finish = chunk.choices[0].finish_reason;
}

try {
  await client.embeddings.create({ model: 'local', input: 'hello' });
  report.embeddings = { status: 200 };
} catch (error) {
  report.embeddings = { status: error.status, type: error.type ?? error.error?.type, message: error.message };
}

try {
  const anonymous = new OpenAI({ baseURL: process.env.BASE_URL, apiKey: 'wrong', maxRetries: 0 });
  await anonymous.models.list();
  report.wrongKey = { status: 200 };
} catch (error) {
  report.wrongKey = { status: error.status };
}

console.log(JSON.stringify(report));
