// samples/otlp_demo traces one request of every kind; each body must decode with OpenTelemetry's definitions, and each
// span, its resource and the metrics must say what the demo did. Once per encoding, each with an incoming W3C
// traceparent: a JS SDK span's, which the trace continues, or an invalid one, which starts a new trace. The demo's
// outgoing tag continues in the JS SDK.
import { test, assert, startReceiver, run, spansOf, metricsOf, attrs, env, require } from './support.mjs';

const api = require('@opentelemetry/api');
const { W3CTraceContextPropagator } = require('@opentelemetry/core');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');

const SERVER = 2, CLIENT = 3, PRODUCER = 4, CONSUMER = 5, INTERNAL = 1, ERROR = 2;
const SAMPLED = 0x1, KNOWN = 0x100, REMOTE = 0x200;

// label -> kind, parent (by label: null for a root, 'incoming' for the traceparent's span, undefined when the
// application gives it), attributes that must be there, status code.
const expected = [
  ['GET /shop', SERVER, 'incoming', { 'http.request.method': 'GET', 'url.path': '/shop/orders', 'url.query': 'customer=ACME',
    'url.scheme': 'http', 'server.address': 'shop.example', 'server.port': 8443, 'network.peer.address': '10.0.0.7',
    'network.peer.port': 51234, 'client.address': '10.0.0.7', 'http.response.status_code': 200,
    'user_agent.original': 'otlp-demo/1.0', customer: 'Müller😀', items: 3, total: 42.5 }],
  ['SELECT orders', CLIENT, 'GET /shop', { 'db.system.name': 'postgresql', 'db.namespace': 'orders', 'server.port': 5432,
    'db.query.text': 'SELECT id, total FROM orders WHERE customer = $1', 'db.operation.name': 'SELECT', 'server.address': 'db.internal' }],
  ['POST', CLIENT, 'GET /shop', { 'http.request.method': 'POST', 'url.full': 'http://payments.internal:8080/charge?order=7',
    'server.address': 'payments.internal', 'server.port': 8080, 'http.response.status_code': 503, 'error.type': '503' }, ERROR],
  ['InventoryService/reserveStock client', CLIENT, 'GET /shop', { 'rpc.system.name': 'grpc',
    'rpc.method': 'InventoryService/reserveStock', 'server.address': 'inventory.internal', 'server.port': 7000 }],
  ['InventoryService/reserveStock server', SERVER, 'InventoryService/reserveStock client', { 'rpc.system.name': 'grpc' }],
  ['send invoices', PRODUCER, 'GET /shop', { 'messaging.system': 'kafka', 'messaging.destination.name': 'invoices',
    'messaging.operation.type': 'send', 'messaging.message.id': 'msg-1', 'messaging.message.conversation_id': 'order-7' }],
  ['in-process link', INTERNAL, 'GET /shop', {}],
  ['InvoiceRenderer/renderInvoice', SERVER, 'in-process link', {}],
  ['Coupons/validateCoupon', SERVER, 'GET /shop', { 'error.type': 'CouponExpired' }, ERROR],
  ['receive invoices', CLIENT, null, { 'messaging.operation.type': 'receive' }],
  ['process invoices', CONSUMER, 'receive invoices', { 'messaging.operation.type': 'process', 'messaging.message.id': 'msg-1' }],
  ['GET /health', SERVER, null, { 'url.scheme': 'https', 'url.path': '/health', 'http.response.status_code': 503 }, ERROR],
  ['Reports/nightly', SERVER, null, {}],
  ['publish-invoice', INTERNAL, undefined, { destination: 'invoices', size: 2048, redelivered: true }],
];
// The demo's spans share names; tell them apart by what they carry.
const label = (s) => s.name === 'GET' ? `GET ${attrs(s.attributes)['url.path'] === '/health' ? '/health' : '/shop'}`
  : s.name === 'InventoryService/reserveStock' ? `${s.name} ${s.kind === CLIENT ? 'client' : 'server'}` : s.name;

const propagator = new W3CTraceContextPropagator(), carrier = {};
const jsSpan = new BasicTracerProvider().getTracer('w3c-test').startSpan('js-client').spanContext();
propagator.inject(api.trace.setSpanContext(api.ROOT_CONTEXT, jsSpan), carrier, api.defaultTextMapSetter);
for (const [protocol, compression, traceparent, remote] of [['http/protobuf', 'gzip', carrier.traceparent, jsSpan],
  ['http/json', 'none', '00-00000000000000000000000000000000-00f067aa0ba902b7-01', undefined]]) {
  test(`every kind of request, ${protocol}, incoming ${traceparent}`, async () => {
    const receiver = await startReceiver();
    const result = await run(env('OTLP_DEMO_PATH'), ['--kx_otel_service_name=checkout', `--incoming=${traceparent}`], {
      OTEL_EXPORTER_OTLP_ENDPOINT: receiver.endpoint, OTEL_EXPORTER_OTLP_PROTOCOL: protocol, OTEL_EXPORTER_OTLP_COMPRESSION: compression,
      OTEL_EXPORTER_OTLP_HEADERS: 'x-api-key=secret%3D1', OTEL_SERVICE_NAME: 'loses-to-the-user-variable',
      OTEL_RESOURCE_ATTRIBUTES: 'deployment.environment=test%20lab,no-value,=no-key,service.name=ignored' });
    await receiver.close();
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stderr, /14 spans exported, 0 rejected, 0 dropped/);
    assert.doesNotMatch(result.stderr, /could not/);  // nothing went wrong on the way
    assert.equal(/an incoming tag is not a valid traceparent;[^]*1 incoming tags were not valid traceparent texts/.test(result.stderr), !remote,
      result.stderr);
    for (const req of receiver.received)
      assert.deepEqual([req.headers['x-api-key'], req.headers['content-encoding']], ['secret=1', compression === 'gzip' ? 'gzip' : undefined]);

    const spans = spansOf(receiver.received);
    const byLabel = Object.fromEntries(spans.map((s) => [label(s), s]));
    byLabel.incoming = { traceId: remote?.traceId, spanId: remote?.spanId };
    assert.deepEqual(spans.map(label).sort(), expected.map((e) => e[0]).sort());
    for (const [name, kind, parent, attributes, status] of expected) {
      const s = byLabel[name];
      assert.equal(s.kind, kind, name);
      assert.deepEqual({ ...attrs(s.attributes), ...attributes }, attrs(s.attributes), name);
      assert.equal(s.status?.code, status, name);
      assert.ok(BigInt(s.endTimeUnixNano) >= BigInt(s.startTimeUnixNano), name);
      // A context carried by a tag from elsewhere is marked remote.
      const fromElsewhere = name === 'InventoryService/reserveStock server' || (parent === 'incoming' && remote);
      assert.equal(s.flags, SAMPLED | KNOWN | (fromElsewhere ? REMOTE : 0), name);
      if (parent !== undefined) assert.equal(s.parentSpanId, byLabel[parent]?.spanId, name);
      if (parent && byLabel[parent].traceId) assert.equal(s.traceId, byLabel[parent].traceId, name);
    }
    assert.notEqual(byLabel['GET /shop'].traceId, '0'.repeat(32));

    // The tag the demo sends with its outgoing web request continues in the JS SDK.
    const tag = /^tag web (\S+)$/m.exec(result.stdout)[1];
    const extracted = api.trace.getSpanContext(propagator.extract(api.ROOT_CONTEXT, { traceparent: tag }, api.defaultTextMapGetter));
    assert.deepEqual([extracted.traceId, extracted.spanId, extracted.isRemote, extracted.traceFlags],
      [byLabel.POST.traceId, byLabel.POST.spanId, true, 1]);

    const { 'Coupons/validateCoupon': failed, 'Reports/nightly': timed, 'publish-invoice': own } = byLabel;
    assert.deepEqual([failed.status.message, ...failed.events.map((e) => [e.name, attrs(e.attributes)])], ['coupon «SPRING» expired',
      ['exception', { 'exception.type': 'CouponExpired', 'exception.message': 'coupon «SPRING» expired' }]]);
    assert.deepEqual([timed.startTimeUnixNano, timed.endTimeUnixNano, own.traceId, own.spanId, own.parentSpanId],
      ['1700000000000000000', '1700000000250000000', '101112131415161718191a1b1c1d1e1f', 'a0a1a2a3a4a5a6a7', 'b0b1b2b3b4b5b6b7']);

    const resource = attrs(spans[0].resource.attributes);
    assert.deepEqual(resource, { 'service.name': 'checkout', 'deployment.environment': 'test lab', 'process.pid': result.pid,
      'process.executable.name': 'otlp_demo', 'telemetry.sdk.name': 'vexlin', 'telemetry.sdk.language': 'cpp',
      'telemetry.sdk.version': resource['telemetry.sdk.version'], 'vexlin.process.technologies': ['7:demo-runtime:1.2'] });
    assert.match(resource['telemetry.sdk.version'], /^\d+\.\d+\.\d+$/);

    const metrics = Object.fromEntries(metricsOf(receiver.received).map((m) => [m.name, m]));
    const { unit, sum } = metrics['demo.orders'];
    assert.deepEqual([unit, sum.aggregationTemporality, sum.isMonotonic, sum.dataPoints.every((p) => BigInt(p.timeUnixNano) > 0n)],
      ['1', 2, true, true]);
    assert.deepEqual(sum.dataPoints.map((p) => [attrs(p.attributes).region, p.asInt]).sort(), [['eu-west', '3'], ['us-east', '5']]);
    assert.deepEqual(metrics['demo.queue.fill'].gauge.dataPoints.map((p) => [p.attributes, p.asDouble]), [[[], 0.75]]);
    const [summary] = metrics['demo.latency'].summary.dataPoints;
    assert.deepEqual([summary.count, summary.sum, summary.quantileValues.map((q) => [q.quantile, q.value])],
      ['3', 60, [[0, 10], [1, 30]]]);
  });
}

test('spans nobody sends still carry the incoming trace in their tags', async () => {
  const receiver = await startReceiver();
  // Under a sanitizer, a program whose module never started libcurl dies at exit in the TLS library's destructor
  // (ThreadSanitizer's __tls_get_addr): the disabled module runs in the other builds.
  const disabled = process.env.VEXLIN_TEST_SANITIZED ? [] : ['--kx_otel_sdk_disabled=true'];
  // A caller that did not sample: its trace stays unsampled across the demo's in-process link too.
  const unsampled = ['--kx_otel_traces_sampler=parentbased_always_on', carrier.traceparent.replace(/-01$/, '-00')];
  for (const [setting, incoming = carrier.traceparent] of [['--kx_otel_traces_sampler=always_off'], ...disabled.map((d) => [d]), unsampled]) {
    const result = await run(env('OTLP_DEMO_PATH'), [setting, `--incoming=${incoming}`],
      { OTEL_EXPORTER_OTLP_ENDPOINT: receiver.endpoint });
    assert.equal(result.code, 0, result.stderr);
    assert.match(/^tag web (\S+)$/m.exec(result.stdout)[1], new RegExp(`^00-${jsSpan.traceId}-`), setting);
  }
  await receiver.close();
  assert.deepEqual(spansOf(receiver.received).filter((s) => s.traceId === jsSpan.traceId).map((s) => s.name), []);
});

// One tracer a row, made by otlp_load --tracer=... (see otlp_load.c): its span's name, kind, status code and message,
// and the attributes given (undefined: absent). Private by default, and the conventions of the current release.
const OPT_IN = 'VEXLIN_OTLP_OPT_IN_ATTRIBUTES', CLIENT_HEADERS = 'OTEL_INSTRUMENTATION_HTTP_CLIENT_CAPTURE_';
const cases = [
  ['credentials leave no URL', 'web-out|https://alice:s3cret@api.example.com/pay?sig=abc&AWSAccessKeyId=A&Signature=s&X-Goog-Signature=g&n=1|GET',
    {}, 'GET', CLIENT, { 'server.address': 'api.example.com', 'server.port': 443, 'url.full':
    'https://REDACTED:REDACTED@api.example.com/pay?sig=REDACTED&AWSAccessKeyId=REDACTED&Signature=REDACTED&X-Goog-Signature=REDACTED&n=1' }],
  ['login options leave the URL with the credentials', 'web-out|imap://alice;AUTH=PLAIN:s3cret@mail.example/INBOX|GET', {}, 'GET', CLIENT,
    { 'url.full': 'imap://REDACTED:REDACTED@mail.example/INBOX' }],
  ['no header goes out unless named; the client a proxy names', 'web-in|/pay?sig=abc|GET|10.0.0.7:51234|Authorization:Basic YTpi|Cookie:c|'
    + '>Set-Cookie:s|X-Forwarded-For:203.0.113.9, 10.0.0.1|X-Forwarded-Proto:https', {}, 'GET', SERVER, { 'http.request.header.authorization': undefined,
    'http.request.header.cookie': undefined, 'http.response.header.set-cookie': undefined, 'url.scheme': 'https', 'url.query': 'sig=REDACTED',
    'network.peer.address': '10.0.0.7', 'client.address': '203.0.113.9', 'client.port': undefined }],
  ['named headers go out, on their side only', 'web-out|http://api.example.com/|GET|X-Request-Id:7|Cookie:c|>Retry-After:3',
    { [`${CLIENT_HEADERS}REQUEST_HEADERS`]: ' X-Request-ID', [`${CLIENT_HEADERS}RESPONSE_HEADERS`]: 'a,retry-after',
      OTEL_INSTRUMENTATION_HTTP_SERVER_CAPTURE_REQUEST_HEADERS: 'cookie' }, 'GET', CLIENT, { 'http.request.header.x-request-id': ['7'],
    'http.request.header.cookie': undefined, 'http.response.header.retry-after': ['3'], 'server.port': 80 }],
  ['client.port when configured; url.scheme always', 'web-in|/|GET|10.0.0.7:51234', { [OPT_IN]: 'client.port' }, 'GET', SERVER,
    { 'client.address': '10.0.0.7', 'client.port': 51234, 'url.scheme': 'http' }],
  ['query texts lose their literals', "sql|Microsoft SQL Server|shop|SELECT * FROM users WHERE password = N'hunter2'|3", {}, 'SELECT shop',
    CLIENT, { 'db.query.text': 'SELECT * FROM users WHERE password = ?', 'db.system.name': 'microsoft.sql_server',
      'db.operation.name': 'SELECT', 'db.response.returned_rows': undefined }],
  ['quotes, numbers, parameters and comments', "sql|SomeDB||select a from \"t\"\"x\" where b = 'it''s' and b2 = 'it\\'s' and c = -1.5e-3 and d = $1 and d2 = $name "
    + "and e = $$a$$ and f = $x$b$x$ /* it's\n */ and g = 0 -- 'rest\nand h = 'x' -- 'end", {}, 'other_sql', CLIENT,
    { 'db.query.text': 'select a from "t""x" where b = ? and b2 = ? and c = -? and d = $1 and d2 = $name and e = ? and f = ?  and g = ? \nand h = ? ',
      'db.operation.name': 'select' }],
  ['a comment before the statement is not its operation', 'sql|PostgreSQL|orders|/* app=shop */ SELECT id FROM t', {}, 'SELECT orders', CLIENT,
    { 'db.query.text': ' SELECT id FROM t', 'db.operation.name': 'SELECT' }],
  ['two statements name no operation; a string that does not end is a literal', "sql|PostgreSQL|orders|UPDATE t SET a = 1; SELECT 'open",
    {}, 'orders', CLIENT, { 'db.query.text': 'UPDATE t SET a = ?; SELECT ?', 'db.operation.name': undefined }],
  ['the sanitizer off; returned rows when configured', "sql|Oracle|o|select 'x'|3", { [OPT_IN]: 'db.response.returned_rows',
    OTEL_INSTRUMENTATION_COMMON_DB_STATEMENT_SANITIZER_ENABLED: 'FALSE' }, 'select o', CLIENT,
    { 'db.query.text': "select 'x'", 'db.system.name': 'oracle.db', 'db.response.returned_rows': 3 }],
  ['an unknown method; a URL that is only a path', 'web-out|/pay?sig=abc&n=1|FOO', {}, 'HTTP', CLIENT, { 'http.request.method': '_OTHER',
    'http.request.method_original': 'FOO', 'url.full': '/pay?sig=REDACTED&n=1' }],
  ['a Forwarded header names the client (quoted, with a port) and the scheme', 'web-in|/|GET|10.0.0.7:51234|Forwarded:for="198.51.100.2:4711";proto=https', {}, 'GET',
    SERVER, { 'client.address': '198.51.100.2', 'url.scheme': 'https', 'network.peer.address': '10.0.0.7' }],
  ['a lower-case method', 'web-in|/|get', {}, 'HTTP', SERVER, { 'http.request.method': '_OTHER', 'http.request.method_original': 'get' }],
  ['Apache Kafka', 'send|Apache Kafka|orders|1', {}, 'send orders', PRODUCER, { 'messaging.system': 'kafka', 'messaging.operation.name': 'send' }],
  ['a receive span is a client; a temporary destination names no span', 'receive|Amazon SQS|reply-7|3', {}, 'receive', CLIENT,
    { 'messaging.system': 'aws_sqs', 'messaging.operation.name': 'receive', 'messaging.destination.temporary': true }],
  ['Azure Service Bus', 'process|Azure Service Bus|jobs|2', {}, 'process jobs', CONSUMER, { 'messaging.system': 'servicebus' }],
  ['an RPC without its service', 'rpc||reserveStock|gRPC|inventory.internal:7000', {}, 'reserveStock', CLIENT,
    { 'rpc.method': 'reserveStock', 'rpc.system.name': 'grpc', 'rpc.system': undefined }],
  ['an RPC without its method; a channel given as a URL names its port only as written', 'rpc|Inventory||Apache Dubbo|https://inventory.internal',
    {}, 'dubbo', CLIENT, { 'rpc.method': undefined, 'rpc.system.name': 'dubbo', 'server.address': 'inventory.internal', 'server.port': undefined }],
  ['error.type: the status code, which is no message', 'web-out|https://pay.example/|POST|=400', {}, 'POST', CLIENT, { 'error.type': '400' }, ERROR],
  ['error.type: the exception type', 'web-in|/|GET||=503|!IOError:disk full', {}, 'GET', SERVER, { 'error.type': 'IOError' }, ERROR, 'disk full'],
  ['error.type: else _OTHER', 'web-in|/|GET||!:it failed', {}, 'GET', SERVER, { 'error.type': '_OTHER' }, ERROR, 'it failed'],
];
for (const [title, tracer, environment, name, kind, attributes, status, message] of cases) {
  test(title, async () => {
    const receiver = await startReceiver();
    const result = await run(env('OTLP_LOAD_PATH'), ['0', `--tracer=${tracer}`], { OTEL_EXPORTER_OTLP_ENDPOINT: receiver.endpoint, ...environment });
    await receiver.close();
    const [span, ...more] = spansOf(receiver.received), a = attrs(span?.attributes);
    assert.deepEqual([span?.name, span?.kind, span?.status?.code, span?.status?.message, more.length], [name, kind, status, message, 0], result.stdout);
    for (const [key, value] of Object.entries(attributes)) assert.deepEqual(a[key], value, key);
  });
}

// The process ends without a shutdown: each flush has sent its span before it returned.
test('a record the exporter gives back carries nothing of its last span into the next', async () => {
  const receiver = await startReceiver();
  const result = await run(env('OTLP_LOAD_PATH'), ['0', '--tracer=web-out|http://a.example/|GET|X-Request-Id:7|>Retry-After:3|@order=7',
    '--tracer=flush', '--tracer=web-out|http://b.example/|GET', '--tracer=flush', '--tracer=exit'], { OTEL_EXPORTER_OTLP_ENDPOINT: receiver.endpoint,
    [`${CLIENT_HEADERS}REQUEST_HEADERS`]: 'x-request-id', [`${CLIENT_HEADERS}RESPONSE_HEADERS`]: 'retry-after' });
  await receiver.close();
  assert.equal(result.code, 0, result.stderr);
  const keys = ['url.full', 'http.request.header.x-request-id', 'http.response.header.retry-after', 'order'];
  assert.deepEqual(spansOf(receiver.received).map((s) => keys.map((k) => attrs(s.attributes)[k])),
    [['http://a.example/', ['7'], ['3'], '7'], ['http://b.example/', undefined, undefined, undefined]]);
});
