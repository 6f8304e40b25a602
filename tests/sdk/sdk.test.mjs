// The proxy as an OpenAI client library sees it: one mock back end plays both
// the local LLM server and the remote upstreams, and korvald runs as a child
// process between them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import OpenAI, { APIUserAbortError, RateLimitError } from 'openai';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = process.env.KORVALD_BINARY || path.join(repoRoot, 'build', 'korvald');

const LOCAL_MODEL = 'sdk-local-model';
const TEAM_MODEL = 'sdk-team-model';
const TEST_TIMEOUT_MS = 20_000;
// Bounds the whole exchange, body included: the client's own timeout stops
// counting once the headers are in.
const REQUEST_TIMEOUT_MS = 10_000;

// ---- mock back end -------------------------------------------------------

class Backend {
  constructor() {
    this.calls = [];
    this.reply = null;
    this.server = http.createServer((req, res) => this.#handle(req, res));
  }

  async start() {
    this.server.listen(0, '127.0.0.1');
    await once(this.server, 'listening');
    this.port = this.server.address().port;
  }

  async stop() {
    this.server.closeAllConnections();
    this.server.close();
  }

  // Each test installs the answer it needs; calls are kept for inspection.
  answerWith(reply) {
    this.calls = [];
    this.reply = reply;
  }

  async #handle(req, res) {
    let raw = '';
    for await (const part of req) raw += part;
    let body = null;
    try {
      body = JSON.parse(raw);
    } catch {
      // Left null: a test asserting on the body will say so.
    }
    const call = { method: req.method, path: req.url, headers: req.headers, body };
    this.calls.push(call);
    if (!this.reply || !req.url.endsWith('/chat/completions')) {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `mock has no answer for ${req.method} ${req.url}` } }));
      return;
    }
    try {
      await this.reply(call, res);
    } catch (err) {
      res.destroy(err);
    }
  }
}

function chunk(model, delta, { finishReason = null } = {}) {
  return {
    id: 'chatcmpl-sdk',
    object: 'chat.completion.chunk',
    created: 1700000000,
    model,
    choices: [{ index: 0, delta, finish_reason: finishReason }],
  };
}

function usageChunk(model, usage) {
  return { id: 'chatcmpl-sdk', object: 'chat.completion.chunk', created: 1700000000, model, choices: [], usage };
}

function usage(prompt, completion) {
  return { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion };
}

function textChunks(model, parts) {
  return [
    chunk(model, { role: 'assistant', content: '' }),
    ...parts.map((content) => chunk(model, { content })),
    chunk(model, {}, { finishReason: 'stop' }),
  ];
}

async function writeEvents(res, events, delayMs) {
  for (const event of events) {
    res.write(`data: ${JSON.stringify(event)}\n\n`);
    await sleep(delayMs);
  }
}

// An event stream sent in pieces with pauses, so the proxy has to relay it as
// it comes rather than whole.
function streamReply(events, { delayMs = 15 } = {}) {
  return async (_call, res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    await writeEvents(res, events, delayMs);
    res.end('data: [DONE]\n\n');
  };
}

function jsonReply(status, document) {
  return async (_call, res) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(document));
  };
}

// ---- the proxy process ---------------------------------------------------

async function freePort() {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1');
  await once(probe, 'listening');
  const { port } = probe.address();
  probe.close();
  await once(probe, 'close');
  return port;
}

async function waitForHealth(baseUrl, child, output) {
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`korvald exited (${child.exitCode ?? child.signalCode}) before answering:\n${output()}`);
    }
    try {
      const res = await fetch(`${baseUrl}/health`, { signal: AbortSignal.timeout(1000) });
      if (res.ok) return;
    } catch {
      // Not listening yet.
    }
    await sleep(50);
  }
  throw new Error(`korvald did not answer GET /health within 15 s:\n${output()}`);
}

async function startKorvald(dir, mockPort) {
  const port = await freePort();
  const mock = `http://127.0.0.1:${mockPort}`;
  const configPath = path.join(dir, 'korvald.yaml');
  await writeFile(
    configPath,
    [
      'server:',
      `  bind: "127.0.0.1:${port}"`,
      `  upstream_url: "${mock}/v1"`,
      '  upstream_timeout_secs: 10',
      'llm:',
      `  endpoint: "${mock}/local/v1/chat/completions"`,
      `  model: "${LOCAL_MODEL}"`,
      'upstreams:',
      '  - name: "team"',
      `    url: "${mock}/team/v1"`,
      `    models: ["${TEAM_MODEL}"]`,
      '',
    ].join('\n'),
  );
  const child = spawn(binary, ['-c', configPath], {
    cwd: dir,
    env: { ...process.env, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const spawned = once(child, 'spawn');
  const failed = once(child, 'error').then(([err]) => {
    throw new Error(`cannot start ${binary}: ${err.message}`);
  });
  await Promise.race([spawned, failed]);
  const baseUrl = `http://127.0.0.1:${port}`;
  await waitForHealth(baseUrl, child, () => log);
  return { child, baseUrl, log: () => log };
}

async function stopKorvald(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const stopped = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]);
  if (!stopped) {
    child.kill('SIGKILL');
    await Promise.race([exited, sleep(3000)]);
  }
}

// ---- helpers -------------------------------------------------------------

async function collect(stream) {
  const chunks = [];
  for await (const c of stream) chunks.push(c);
  return { chunks, text: chunks.map((c) => c.choices[0]?.delta?.content ?? '').join('') };
}

// Token counts may land just after the last byte reaches the client.
async function modelStats(baseUrl, model, expected) {
  const deadline = Date.now() + 3000;
  let entry;
  do {
    const res = await fetch(`${baseUrl}/stats`, { signal: AbortSignal.timeout(2000) });
    assert.equal(res.status, 200);
    entry = (await res.json()).per_model?.[model];
    if (entry && entry.input_tokens >= expected.input_tokens && entry.output_tokens >= expected.output_tokens) break;
    await sleep(50);
  } while (Date.now() < deadline);
  return entry;
}

function lastUserText(call) {
  const messages = call.body?.messages ?? [];
  return messages[messages.length - 1]?.content;
}

// ---- the cases -----------------------------------------------------------

describe('korvald through the openai client', { timeout: 120_000 }, () => {
  const backend = new Backend();
  let dir;
  let proxy;
  let client;
  const opts = () => ({ signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });

  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'korvald-sdk-'));
    await backend.start();
    proxy = await startKorvald(dir, backend.port);
    client = new OpenAI({
      baseURL: `${proxy.baseUrl}/v1`,
      apiKey: 'sk-sdk-dummy',
      maxRetries: 0,
      timeout: REQUEST_TIMEOUT_MS,
    });
  });

  after(async () => {
    if (proxy) await stopKorvald(proxy.child);
    await backend.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  for (const { name, model, path: backendPath } of [
    { name: 'the default upstream', model: 'sdk-whole-model', path: '/v1/chat/completions' },
    { name: 'the upstream listing the model', model: TEAM_MODEL, path: '/team/v1/chat/completions' },
  ]) {
    test(`whole answer from ${name}`, { timeout: TEST_TIMEOUT_MS }, async () => {
      backend.answerWith(
        jsonReply(200, {
          id: 'chatcmpl-whole',
          object: 'chat.completion',
          created: 1700000000,
          model,
          choices: [
            { index: 0, message: { role: 'assistant', content: 'It is a layered design.' }, finish_reason: 'stop' },
          ],
          usage: usage(21, 7),
        }),
      );

      const answer = await client.chat.completions.create(
        { model, messages: [{ role: 'user', content: 'explain this design' }] },
        opts(),
      );

      assert.equal(answer.choices[0].message.content, 'It is a layered design.');
      assert.deepEqual(answer.usage, usage(21, 7));
      assert.equal(backend.calls.length, 1);
      const [call] = backend.calls;
      assert.equal(call.path, backendPath);
      assert.equal(call.headers.authorization, 'Bearer sk-sdk-dummy');
      assert.equal(call.body.model, model);
      assert.equal(lastUserText(call), 'explain this design');
      const stats = await modelStats(proxy.baseUrl, model, { input_tokens: 21, output_tokens: 7 });
      assert.equal(stats?.input_tokens, 21);
      assert.equal(stats?.output_tokens, 7);
    });
  }

  test('models.list names the local model and every upstream model', { timeout: TEST_TIMEOUT_MS }, async () => {
    const models = [];
    for await (const m of client.models.list(opts())) models.push(m);
    assert.deepEqual(
      models.map(({ id, owned_by }) => ({ id, owned_by })),
      [
        { id: LOCAL_MODEL, owned_by: 'korvald-local' },
        { id: TEAM_MODEL, owned_by: 'team' },
      ],
    );
    assert.ok(models.every((m) => m.object === 'model'));
  });

  test('streamed answer with usage last, counted in /stats', { timeout: TEST_TIMEOUT_MS }, async () => {
    const model = 'sdk-stream-model';
    const parts = ['The proxy ', 'sits between ', 'the assistant ', 'and its models.'];
    backend.answerWith(streamReply([...textChunks(model, parts), usageChunk(model, usage(34, 12))]));

    const stream = await client.chat.completions.create(
      {
        model,
        messages: [{ role: 'user', content: 'explain this design' }],
        stream: true,
        stream_options: { include_usage: true },
      },
      opts(),
    );
    const { chunks, text } = await collect(stream);

    assert.equal(text, parts.join(''));
    assert.deepEqual(chunks.at(-1).usage, usage(34, 12));
    assert.deepEqual(chunks.at(-1).choices, []);
    assert.ok(chunks.slice(0, -1).every((c) => c.usage == null), 'only the last chunk carries usage');
    assert.equal(chunks.at(-2).choices[0].finish_reason, 'stop');
    assert.equal(backend.calls.length, 1);
    assert.equal(backend.calls[0].body.stream, true);
    assert.deepEqual(backend.calls[0].body.stream_options, { include_usage: true });

    const stats = await modelStats(proxy.baseUrl, model, { input_tokens: 34, output_tokens: 12 });
    assert.equal(stats?.input_tokens, 34);
    assert.equal(stats?.output_tokens, 12);
    assert.equal(stats?.stream_requests, 1);
  });

  test('streamed tool call round trip', { timeout: TEST_TIMEOUT_MS }, async () => {
    const model = 'sdk-tool-model';
    const tools = [
      {
        type: 'function',
        function: {
          name: 'read_file',
          description: 'Read a file of the project',
          parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
        },
      },
    ];
    const question = { role: 'user', content: 'explain this design of src/main.cpp' };

    backend.answerWith(
      streamReply([
        chunk(model, {
          role: 'assistant',
          content: null,
          tool_calls: [{ index: 0, id: 'call_sdk_1', type: 'function', function: { name: 'read_file', arguments: '' } }],
        }),
        chunk(model, { tool_calls: [{ index: 0, function: { arguments: '{"path":' } }] }),
        chunk(model, { tool_calls: [{ index: 0, function: { arguments: '"src/main.cpp"}' } }] }),
        chunk(model, {}, { finishReason: 'tool_calls' }),
      ]),
    );
    const first = client.chat.completions.stream({ model, messages: [question], tools }, opts());
    const completion = await first.finalChatCompletion();

    const choice = completion.choices[0];
    assert.equal(choice.finish_reason, 'tool_calls');
    assert.equal(choice.message.tool_calls?.length, 1);
    const [toolCall] = choice.message.tool_calls;
    assert.equal(toolCall.id, 'call_sdk_1');
    assert.equal(toolCall.function.name, 'read_file');
    assert.equal(toolCall.function.arguments, '{"path":"src/main.cpp"}');
    assert.equal(backend.calls[0].body.tools?.[0]?.function?.name, 'read_file');

    const parts = ['main.cpp ', 'starts the server.'];
    backend.answerWith(streamReply(textChunks(model, parts)));
    const toolAnswer = { role: 'tool', tool_call_id: 'call_sdk_1', content: 'int main() { return serve(); }' };
    const second = await client.chat.completions.create(
      {
        model,
        messages: [
          question,
          {
            role: 'assistant',
            content: null,
            // Rebuilt by hand: the library's assembled call carries helper fields of its own.
            tool_calls: [
              { id: toolCall.id, type: 'function', function: { name: 'read_file', arguments: toolCall.function.arguments } },
            ],
          },
          toolAnswer,
        ],
        tools,
        stream: true,
      },
      opts(),
    );
    const { chunks, text } = await collect(second);

    assert.equal(text, parts.join(''));
    assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
    // The back end must see the conversation the client sent, tool parts included.
    assert.equal(backend.calls.length, 1);
    const sent = backend.calls[0].body.messages;
    assert.equal(sent.length, 3);
    assert.equal(sent[1].role, 'assistant');
    assert.deepEqual(sent[1].tool_calls, [
      { id: 'call_sdk_1', type: 'function', function: { name: 'read_file', arguments: '{"path":"src/main.cpp"}' } },
    ]);
    assert.deepEqual(sent[2], toolAnswer);
  });

  for (const stream of [false, true]) {
    test(`429 from the back end is a RateLimitError (stream: ${stream})`, { timeout: TEST_TIMEOUT_MS }, async () => {
      const body = {
        error: { message: 'Rate limit reached for sdk-limited-model', type: 'rate_limit_error', code: 'rate_limit_exceeded' },
      };
      backend.answerWith(jsonReply(429, body));

      const request = async () => {
        const answer = await client.chat.completions.create(
          { model: 'sdk-limited-model', messages: [{ role: 'user', content: 'explain this design' }], stream },
          opts(),
        );
        if (stream) await collect(answer);
      };

      await assert.rejects(request, (err) => {
        assert.ok(err instanceof RateLimitError, `expected RateLimitError, got ${err?.constructor?.name}: ${err?.message}`);
        assert.equal(err.status, 429);
        assert.equal(err.code, 'rate_limit_exceeded');
        assert.match(err.message, /Rate limit reached for sdk-limited-model/);
        return true;
      });
      assert.equal(backend.calls.length, 1, 'maxRetries 0: exactly one attempt reaches the back end');
    });
  }

  test('a back end breaking off mid-stream makes iteration throw', { timeout: TEST_TIMEOUT_MS }, async () => {
    const model = 'sdk-broken-model';
    backend.answerWith(async (_call, res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      await writeEvents(
        res,
        [chunk(model, { role: 'assistant', content: 'Half ' }), chunk(model, { content: 'an answer' })],
        30,
      );
      // Drops the connection without the chunked body's last chunk.
      res.socket.destroy();
    });

    const stream = await client.chat.completions.create(
      { model, messages: [{ role: 'user', content: 'explain this design' }], stream: true },
      opts(),
    );
    const received = [];
    await assert.rejects(
      async () => {
        for await (const c of stream) received.push(c.choices[0]?.delta?.content ?? '');
      },
      (err) => {
        // An abort would come from this test's own time limit, not from the break.
        assert.ok(!(err instanceof APIUserAbortError), `aborted by the time limit: ${err.message}`);
        assert.notEqual(err?.name, 'AbortError');
        return true;
      },
    );
    assert.equal(received.join(''), 'Half an answer', 'events sent before the break reach the client');
  });
});
