// A collector that is absent, refuses, fails for a while, is slow or out of reach; a full queue; forks; and settings
// a new user might give. The spans accepted and the module's shutdown lines must add up exactly. The only timings
// asserted are generous bounds.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { test, assert, startReceiver, run, spansOf, metricsOf, decoded, attrs, env } from './support.mjs';

// Bounds grow where every program runs tens of times slower, or needs more memory.
const slow = process.env.VEXLIN_TEST_SLOW ? 20 : 1, sanitized = process.env.VEXLIN_TEST_SANITIZED === '1';
const instrumented = sanitized || slow > 1, rssBoundKb = instrumented ? 100000 : 25000;
const ok = { status: 200 };
const late = (ms, answer) => () => new Promise((resolve) => setTimeout(resolve, ms, answer));

// The pids of the forked children's metric requests with their counter.
const childCounts = (r, receiver) => receiver.received.filter((q) => q.path === '/v1/metrics' && q.body.includes('child.count'))
  .map((q) => attrs(decoded(q).resourceMetrics[0].resource.attributes)['process.pid']).filter((pid) => pid !== r.pid);
// A German locale, where the decimal point is a comma, built for the tests alone. With LOCPATH set, the C library's
// newlocale leaks its path list when a library's constructor asks for the C locale: not the module's leak.
function german() {
  const dir = mkdtempSync(`${tmpdir()}/otlp-locale-`), env = { LOCPATH: dir, LC_ALL: 'de_DE.UTF-8' };
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  execFileSync('localedef', ['-i', 'de_DE', '-f', 'UTF-8', `${dir}/de_DE.UTF-8`]);
  assert.match(execFileSync('locale', ['-k', 'decimal_point'], { env }).toString(), /","/);
  writeFileSync(`${dir}/leaks.supp`, 'leak:argz_add_sep\n');  // the C library's frames above it have no frame pointers
  return { ...env, LSAN_OPTIONS: `suppressions=${dir}/leaks.supp` };
}

// name, the receiver's answer to request n, otlp_load's arguments, environment (or a function of the receiver), and
// what must hold: log (lines the module writes), counts ([exported, dropped as the queue was full, not sent]; each
// span is one), requests (to /v1/traces), exact (accepted = exported, each once), more.
const collector = [
  ['a collector absent at start gets the spans once it is up', () => ok, ['20'],
    { OTEL_BSP_EXPORT_TIMEOUT: String(3000 * slow) }, { absent: true, log: /traces export failed: .*retrying in \d+ ms/, counts: [20, 0, 0] }],
  ['503 with Retry-After is retried once after the wait; a body of 200 bytes is left out of the log',
    (_, n) => (n === 1 ? { status: 503, headers: { 'retry-after': '1' }, body: 'x'.repeat(200) } : ok), ['10'],
    { OTEL_BSP_SCHEDULE_DELAY: '60000' },  // one batch, however slowly the spans come
    { log: /HTTP 503; retrying in 1000 ms/, counts: [10, 0, 0], requests: 2,
      more: (r, [first, second]) => assert.ok(second.at - first.at >= 900, `retried after ${second.at - first.at} ms`) }],
  ['400 is not retried and the batch counts as not sent', () => ({ status: 400, body: 'bad request' }), ['10'], {},
    { log: /traces export failed: HTTP 400 bad request; not retried\nlog: otlp: 10 spans could not be sent and were dropped\n/, counts: [0, 0, 10],
      requests: 1 }],
  ['a collector slower than the timeout: retries end within the export timeout', late(5000, { status: 503 }), ['10'],
    { OTEL_EXPORTER_OTLP_TIMEOUT: '200', OTEL_BSP_EXPORT_TIMEOUT: '1000' },
    { log: /Timeout was reached/, counts: [0, 0, 10], more: (r) => assert.ok(r.ms < 4000 * slow, `ran ${r.ms} ms`) }],
  // The records of the spans dropped are used again: memory stays flat.
  ['a full queue drops new spans and counts each one', late(200, ok), [String(instrumented ? 2000 : 50000)],
    { OTEL_BSP_MAX_QUEUE_SIZE: '8', OTEL_BSP_MAX_EXPORT_BATCH_SIZE: '8' },
    { log: /the span queue is full \(8 spans\); dropping new spans/, more: (r) => assert.ok(r.full > 0 &&
      r.maxRssKb < rssBoundKb, `${r.full} dropped, ${r.maxRssKb} kB`) }],
  ['shutdown with a full queue returns within the export timeout', late(400, ok), ['64'],
    { OTEL_BSP_MAX_QUEUE_SIZE: '64', OTEL_BSP_MAX_EXPORT_BATCH_SIZE: '4', OTEL_BSP_SCHEDULE_DELAY: '60000', OTEL_BSP_EXPORT_TIMEOUT: '1000' },
    // A request cut off at the deadline may still be accepted: not exact.
    { exact: false, more: (r) => assert.ok(r.notSent > 0 && r.shutdownMs < 1000 + 500 * slow, `shutdown took ${r.shutdownMs} ms`) }],
  // A sanitizer's allocator has no fork handlers: a child forked while the exporter allocates may hang in it (seen once
  // under AddressSanitizer, the child's exporter waiting on the allocator's lock).
  ['a forked child sends only its own spans, with its own pid', () => ok, ['5', '--fork'], { OTEL_BSP_SCHEDULE_DELAY: '60000' },
    { skip: sanitized, counts: [8, 0, 0], more: (r, traces) => assert.deepEqual(spansOf(traces).map((s) => `${s.name} ${attrs(s.resource.attributes)
      ['process.pid'] === r.pid}`).sort(), [...Array(3).fill('child/work false'), ...Array(5).fill('parent/work true')]) }],
  ['a name lookup that hangs: shutdown still ends within the export timeout', () => ok, ['10'],
    (rx) => ({ LD_PRELOAD: env('OTLP_RESOLVER_SHIM'), OTEL_EXPORTER_OTLP_ENDPOINT: `http://collector.invalid:${rx.port}`,
      OTEL_EXPORTER_OTLP_TIMEOUT: '10000', OTEL_BSP_EXPORT_TIMEOUT: '600' }),
    { counts: [0, 0, 10], more: (r) => assert.ok(r.shutdownMs < 600 + 500 * slow, `shutdown took ${r.shutdownMs} ms`) }],
  ['Retry-After: 0 is retried after the back-off, not at once', () => ({ status: 503, headers: { 'retry-after': '0' } }), ['10'],
    { OTEL_BSP_EXPORT_TIMEOUT: '2000' }, { counts: [0, 0, 10], more: (r, traces) => assert.ok(traces.length < 20, `${traces.length} requests`) }],
  ['a Retry-After past any number waits no longer than the export timeout', () => ({ status: 503, headers: { 'retry-after': '99999999999999999' } }),
    ['10'], { OTEL_BSP_EXPORT_TIMEOUT: '1000' },
    { counts: [0, 0, 10], more: (r) => assert.ok(r.shutdownMs < 1000 + 500 * slow, `shutdown took ${r.shutdownMs} ms`) }],
  // A sanitizer's allocator has no fork handlers: a child forked while the exporter allocates may hang in it.
  ['children forked while the exporter reads the metrics keep them', () => ok, ['0', '--fork-metrics', '30', '0', '20'],
    { OTEL_METRIC_EXPORT_INTERVAL: '1' }, { skip: sanitized,
      more: (r, _, rx) => assert.equal(new Set(childCounts(r, rx)).size, 30) }],
  ['a child that records only metrics sends them at the interval', () => ok, ['0', '--fork-metrics', '1', String(1000 * Math.min(slow, 5)), '0'],
    { OTEL_METRIC_EXPORT_INTERVAL: '100' }, { skip: sanitized, more: (r, _, rx) => {
      assert.ok(childCounts(r, rx).length >= 3, `${childCounts(r, rx)}`);
      // The parent's points before the fork are the parent's: the child sends none of them.
      const child = rx.received.filter((q) => q.path === '/v1/metrics' &&
        attrs(decoded(q).resourceMetrics[0].resource.attributes)['process.pid'] !== r.pid);
      assert.deepEqual([...new Set(metricsOf(child).filter((m) => (m.gauge ?? m.sum)?.dataPoints.length).map((m) => m.name))],
        ['child.count']);
    } }],
  ['forks while another thread loads and unloads the module', () => ok, ['0', '--churn', String(instrumented ? 200 : 1000)], {},
    { more: (r) => assert.match(r.stdout, /crashed=0 /) }],
];

const configuration = [
  // An exporter whose wait overflowed would spin through the pause.
  ['durations meant as "never" neither spin nor overflow', () => ok, ['20'], { OTLP_LOAD_IDLE_MS: '1000', ...Object.fromEntries([
    'OTEL_METRIC_EXPORT_INTERVAL', 'OTEL_BSP_SCHEDULE_DELAY', 'OTEL_BSP_EXPORT_TIMEOUT', 'OTEL_EXPORTER_OTLP_TIMEOUT']
    .map((name) => [name, '9999999999999'])) }, { log: /OTEL_METRIC_EXPORT_INTERVAL=9999999999999 is more than 2147483647; using 2147483647/,
    counts: [20, 0, 0], more: (r) => assert.ok(r.idleCpuMs < 500, `${r.idleCpuMs} ms of CPU in a pause of 1000 ms`) }],
  // While nothing is queued the exporter waits for the metric interval: the first span must wake it.
  ['spans after a quiet spell are sent after the schedule delay, not at shutdown', () => ok, ['20'],
    { OTLP_LOAD_QUIET_MS: '300', OTLP_LOAD_IDLE_MS: String(1000 * Math.min(slow, 5)) }, { counts: [20, 0, 0], more: (r, [traces], rx) => assert.ok(
      traces.at < rx.received.find((q) => q.path === '/v1/metrics').at - 500, 'the spans were sent with the last metrics') }],
  ['a queue size past any number is clamped', () => ok, ['20'], { OTEL_BSP_MAX_QUEUE_SIZE: '99999999999999999999' },
    { log: /OTEL_BSP_MAX_QUEUE_SIZE=99999999999999999999 is more than 1048576; using 1048576/, counts: [20, 0, 0] }],
  ['a large queue costs no memory until used', () => ok, ['1'], { OTEL_BSP_MAX_QUEUE_SIZE: '100000000' },
    { counts: [1, 0, 0], more: (r) => assert.ok(r.maxRssKb < rssBoundKb, `${r.maxRssKb} kB`) }],
  ['headers with line breaks or of the request itself are refused', () => ok, ['20'], { OTEL_EXPORTER_OTLP_HEADERS:
    'x-a=1%0D%0AContent-Length: 0,Host=elsewhere,Content-Length=,content-type=text/plain,TRANSFER-ENCODING=chunked,x-ok=yes' },
    { log: [/header 'x-a' .*control character/, /header 'Host' .*the module's own/, /header 'TRANSFER-ENCODING' .*the module's own/],
      counts: [20, 0, 0], more: (r, traces, rx) => traces.forEach(({ headers: h }) => assert.deepEqual([h.host, h['content-type'],
        h['x-ok'], h['x-a']], [`127.0.0.1:${rx.port}`, 'application/x-protobuf', 'yes', undefined])) }],
  ['an endpoint that is not http or https is never contacted', () => ok, ['20'],
    (rx) => ({ OTEL_EXPORTER_OTLP_ENDPOINT: `telnet://127.0.0.1:${rx.port}` }),
    { log: /endpoint 'telnet:.*' is not an http or https URL/, counts: [0, 0, 20], more: (r, _, rx) => assert.deepEqual(rx.connections, []) }],
  ['a malformed endpoint is reported once, not retried, and without its password', () => ok, ['20'],
    { OTEL_EXPORTER_OTLP_ENDPOINT: 'http://alice:s3cret@127.0.0.1:99999' },
    { log: /endpoint 'http:\/\/REDACTED:REDACTED@127.0.0.1:99999\/v1\/traces' is not a valid URL/, counts: [0, 0, 20],
      more: (r) => assert.doesNotMatch(r.stdout, /export failed|gave up|s3cret/) }],
  ['an export timeout or a batch size of 0 is no limit', () => ok, ['20'],
    { OTEL_BSP_EXPORT_TIMEOUT: '0', OTEL_BSP_MAX_EXPORT_BATCH_SIZE: '0' }, { counts: [20, 0, 0] }],
  ['settings not understood are told to the application', () => ok, ['20'],
    { OTEL_TRACES_SAMPLER: 'bogus', OTEL_BSP_SCHEDULE_DELAY: 'soon', OTEL_EXPORTER_OTLP_PROTOCOL: 'grpc' },
    { log: [/unknown sampler 'bogus'/, /OTEL_BSP_SCHEDULE_DELAY='soon'/, /protocol 'grpc'/], counts: [20, 0, 0] }],
  ['numbers are read and written whatever the locale', () => ok, ['64'], () => ({ ...german(), OTEL_EXPORTER_OTLP_PROTOCOL:
    'http/json', OTEL_TRACES_SAMPLER: 'traceidratio', OTEL_TRACES_SAMPLER_ARG: '0.5' }), { sampling: true, more: (r, _, rx) => {
    assert.ok(r.exported > 0 && r.exported < 64, `${r.exported} of 64 sampled`);
    assert.deepEqual(metricsOf(rx.received).map((m) => m.gauge.dataPoints[0].asDouble), [0.75]);
  } }],
];

for (const [name, respond, args, extraEnv, expect] of [...collector, ...configuration]) {
  test(name, { skip: expect.skip }, async () => {
    let receiver = await startReceiver(respond), restarted;
    if (expect.absent) await receiver.close();  // its port stays free until the module has failed to reach it
    // A request that outlives its timeout is sent again though it was accepted: timeouts scale with the program.
    const r = await run(env('OTLP_LOAD_PATH'), args, { OTEL_BSP_SCHEDULE_DELAY: '50', OTEL_BSP_EXPORT_TIMEOUT: String(3000 * slow),
      OTEL_EXPORTER_OTLP_TIMEOUT: String(1000 * slow), OTEL_EXPORTER_OTLP_ENDPOINT: receiver.endpoint,
      ...(typeof extraEnv === 'function' ? extraEnv(receiver) : extraEnv) },
      (stdout) => expect.absent && /retrying in/.test(stdout) && (restarted ??= startReceiver(respond, receiver.port)));
    receiver = (await restarted) ?? receiver;
    await receiver.close();
    assert.equal(r.code, 0, r.stdout + r.stderr);
    [expect.log ?? []].flat().forEach((line) => assert.match(r.stdout, line));
    // The shutdown line of each process (a forked child's first), summed, against the spans each recorded.
    const lines = [...r.stdout.matchAll(/log: otlp: shutdown: (\d+) spans exported, 0 rejected, \d+ dropped \(queue full: (\d+), not sent: (\d+)\)/g)];
    const recorded = [...r.stdout.matchAll(/^recorded=(\d+)$/gm)];
    assert.equal(lines.length, recorded.length, r.stdout);
    [r.exported, r.full, r.notSent] = [1, 2, 3].map((i) => lines.reduce((sum, m) => sum + Number(m[i]), 0));
    const total = recorded.reduce((sum, m) => sum + Number(m[1]), 0);  // a sampler drops spans uncounted
    assert.ok(r.exported + r.full + r.notSent === total || (expect.sampling && r.exported + r.full + r.notSent < total));
    if (expect.counts) assert.deepEqual([r.exported, r.full, r.notSent], expect.counts);
    const accepted = spansOf(receiver.received.filter((req) => req.status === 200)).map((s) => s.spanId);
    if (expect.exact !== false) assert.deepEqual([accepted.length, new Set(accepted).size], [r.exported, r.exported]);
    // A span that waited for the network would take at least the request timeout.
    [, r.shutdownMs, r.slowestUs, r.maxRssKb, r.idleCpuMs] =
      /shutdown_ms=(\d+) slowest_span_us=(\d+) max_rss_kb=(\d+) idle_cpu_ms=(\d+)/.exec(r.stdout).map(Number);
    assert.ok(r.slowestUs < 100000 * slow, `a span took ${r.slowestUs} µs to record`);
    const traces = receiver.received.filter((req) => req.path === '/v1/traces');
    if (expect.requests) assert.equal(traces.length, expect.requests);
    expect.more?.(r, traces, receiver);
  });
}
