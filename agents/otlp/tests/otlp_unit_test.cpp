// The boundaries the end-to-end tests would need a collector or a program for each: UTF-8 validation and the kit's
// UTF-16 and Latin-1 decoding, random ids, traceparent texts, the sampler and its ratio setting, a collector's
// partial-success answer in both encodings, and the kit's lock of a handle when two threads want it at once.
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <thread>

#include "kit_core.h"
#include "otlp_config.h"
#include "otlp_context.h"

namespace {

using namespace std::string_view_literals;
#define BAD "\xEF\xBF\xBD"  // U+FFFD

// Invalid bytes each become U+FFFD, in the module's text and in the kit's JSON alike.
TEST(OtlpText, InvalidUtf8BecomesReplacementCharacters) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"\x7F\xC2\x80\xDF\xBF", "\x7F\xC2\x80\xDF\xBF"},                                  // one and two bytes
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},  // U+0800, around surrogates
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},          // U+10000, U+10FFFF
        {"\x80\xC1\xBF", BAD BAD BAD},                                                     // a lone tail; overlong
        {"\xE0\x9F\xBF", BAD BAD BAD},                                                     // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", BAD BAD BAD BAD},                                             // overlong U+FFFF
        {"\xED\xA0\x80\xED\xBF\xBF", BAD BAD BAD BAD BAD BAD},                             // surrogates
        {"\xF4\x90\x80\x80\xF5", BAD BAD BAD BAD BAD},                                     // past U+10FFFF
        {"\xF8\x90\x80\x80\xFF", BAD BAD BAD BAD BAD},                                     // no lead byte past F4
        {"a\xE2\x82", "a" BAD BAD},                                                        // cut short
        {"\xE2(\xA1", BAD "(" BAD},                                                        // a tail missing
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(otlp::ValidUtf8(in), out);
        EXPECT_EQ(otlp::IsValidUtf8(in), in == out) << out;
        std::string json;
        vexlin_kit::AppendJsonString(json, in);
        EXPECT_EQ(json, "\"" + std::string(out) + "\"");
    }
    std::string json;
    vexlin_kit::AppendJsonString(json, "\"\\\n\r\t\b\f\x01\x1F ");
    EXPECT_EQ(json, R"("\"\\\n\r\t\b\f\u0001\u001f ")");
}

// Unpaired surrogates and an odd last byte become U+FFFD; a text is cut to its arena's limit on a character boundary.
TEST(OtlpText, CountedStringsDecodeToUtf8) {
    const struct {
        vexlin_ccsid_t ccsid;
        std::string_view in, out;
        std::size_t limit;
    } rows[] = {
        {VEXLIN_CCSID_UTF16_BE, "\xD8\x3D\xDC\x00\xD8\x3D\xDF\xFF\xDB\xFF\xDF\xFF"sv,
         "\xF0\x9F\x90\x80\xF0\x9F\x9F\xBF\xF4\x8F\xBF\xBF", SIZE_MAX},
        {VEXLIN_CCSID_UTF16_BE, "\xD8\x00\xDB\xFF"sv, BAD BAD, SIZE_MAX},
        {VEXLIN_CCSID_UTF16_BE, "\xD8\x3D\xE0\x00\xDC\x00\xD7\xFF"sv, BAD "\xEE\x80\x80" BAD "\xED\x9F\xBF", SIZE_MAX},
        {VEXLIN_CCSID_UTF16_BE, "\x07\xFF\x08\x00\x00\x7F\x00\x80"sv, "\xDF\xBF\xE0\xA0\x80\x7F\xC2\x80", SIZE_MAX},
        {VEXLIN_CCSID_UTF16_LE, "\x3D\xD8\x00\xDC\xE9\x00\x41"sv, "\xF0\x9F\x90\x80\xC3\xA9" BAD, SIZE_MAX},
        {VEXLIN_CCSID_UTF16_LE, "\xE9\x00\x41\x00\x42\x00"sv, "\xC3\xA9", 2},
        {VEXLIN_CCSID_ISO8859_1, "A\xE9\xFF", "A\xC3\xA9\xC3\xBF", SIZE_MAX},
        {VEXLIN_CCSID_UTF8, "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9", 4},
    };
    for (const auto& row : rows) {
        vexlin_kit::Arena arena;
        arena.text_limit = row.limit;
        const vexlin_string_t s = {row.in.data(), row.in.size(), row.ccsid};
        EXPECT_EQ(vexlin_kit::TextOf(arena, &s).value, row.out) << row.ccsid << " " << row.out;
    }
}

// A receiver ignores what it cannot parse; a later version may append fields.
TEST(OtlpContext, TraceparentTexts) {
    const std::string valid = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    const std::pair<std::string, bool> rows[] = {
        {valid, true},
        {"0f" + valid.substr(2) + "-later", true},
        {"01" + valid.substr(2) + "x", false},
        {valid + "-later", false},  // version 00 has four fields
        {"ff" + valid.substr(2), false},
        {"0A" + valid.substr(2), false},
        {valid.substr(0, 54), false},
        {valid.substr(0, 53) + "0g", false},
        {valid.substr(0, 35) + "_" + valid.substr(36), false},
        {"00-" + std::string(32, '0') + valid.substr(35), false},
        {valid.substr(0, 36) + std::string(16, '0') + "-01", false},
    };
    for (const auto& [text, ok] : rows) {
        std::uint8_t trace[16], span[8], flags = 0xEE;
        EXPECT_EQ(otlp::ParseTraceparent(text.data(), text.size(), trace, span, &flags), ok) << text;
        char again[otlp::kTraceparentLength];
        if (!ok) continue;
        otlp::FormatTraceparent(trace, span, flags, again);
        EXPECT_EQ(std::string(again, sizeof again), "00" + text.substr(2, 53));
    }
}

// Every byte of an id is drawn: 64 ids of each kind, by each way of making them, take many values at every position.
TEST(OtlpContext, IdsAreRandomInEveryByte) {
    constexpr int kIds = 64;
    std::uint8_t traces[2][kIds][16], spans[2][kIds][8];
    for (int i = 0; i < kIds; ++i) {
        otlp::NewTraceId(traces[0][i]);
        otlp::NewSpanId(spans[0][i]);
        otlp::NewTraceAndSpanIds(traces[1][i], spans[1][i]);
    }
    auto values_at = [](const auto& ids, std::size_t byte) {
        std::set<std::uint8_t> seen;
        for (const auto& id : ids) seen.insert(id[byte]);
        return seen.size();
    };
    for (int way = 0; way < 2; ++way) {
        for (std::size_t byte = 0; byte < 16; ++byte)
            EXPECT_LE(16u, values_at(traces[way], byte)) << way << " " << byte;
        for (std::size_t byte = 0; byte < 8; ++byte) EXPECT_LE(16u, values_at(spans[way], byte)) << way << " " << byte;
    }
}

// A parent decides for the parent-based samplers; otherwise the trace id's last 8 bytes, below ratio * 2^64.
TEST(OtlpContext, SamplingDecisions) {
    using otlp::Sampler;
    const struct {
        Sampler sampler;
        double ratio;
        int parent;         // -1: none, else whether it was sampled
        std::uint64_t low;  // the trace id's last 8 bytes
        bool sampled;
    } rows[] = {
        {Sampler::kAlwaysOn, 0, 0, 0, true},
        {Sampler::kAlwaysOff, 1, 1, 0, false},
        {Sampler::kParentAlwaysOn, 1, 0, 0, false},
        {Sampler::kParentAlwaysOn, 1, -1, 0, true},
        {Sampler::kParentAlwaysOff, 0, 1, ~0ull, true},
        {Sampler::kParentAlwaysOff, 1, -1, 0, false},
        {Sampler::kParentRatio, 0, 1, ~0ull, true},
        {Sampler::kParentRatio, 0, -1, 0, false},
        {Sampler::kRatio, 1, 0, ~0ull, true},  // 2^64 - 1 is 2^64 as a double
        {Sampler::kRatio, 0.5, -1, 0x7FFFFFFFFFFFFC00, true},
        {Sampler::kRatio, 0.5, -1, 0x8000000000000000, false},
        {Sampler::kRatio, 0, -1, 0, false},
    };
    for (const auto& row : rows) {
        otlp::Config config;
        config.sampler = row.sampler;
        config.ratio = row.ratio;
        std::uint8_t id[16] = {1};
        for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<std::uint8_t>(row.low >> (56 - 8 * i));
        EXPECT_EQ(otlp::ShouldSample(config, row.parent >= 0, row.parent == 1, id), row.sampled)
            << int(row.sampler) << " " << row.ratio << " " << row.parent << " " << row.low;
    }
}

TEST(OtlpConfig, SamplerRatios) {
    const std::pair<const char*, double> rows[] = {{"0", 0},     {" 1 ", 1},   {"0.25", 0.25}, {"1.5", -1},
                                                   {"-0.1", -1}, {"0.5x", -1}, {"", -1}};
    for (const auto& [text, ratio] : rows) {
        const std::string argument = std::string("otel_traces_sampler_arg=") + text;
        const char* arguments[] = {argument.c_str()};
        otlp::Config config;
        otlp::LoadConfig(1, arguments, &config);
        EXPECT_EQ(config.ratio, ratio < 0 ? 1.0 : ratio) << text;
        EXPECT_EQ(config.warnings.size(), ratio < 0 ? 1u : 0u) << text;
    }
}

// An endpoint refused is named in its warning without its credentials, with or without a scheme.
TEST(OtlpConfig, ARefusedEndpointIsLoggedWithoutItsCredentials) {
    const std::pair<const char*, const char*> rows[] = {
        {"user:secret@127.0.0.1:4318", "'REDACTED:REDACTED@127.0.0.1:4318/v1/traces'"},
        {"ftp://user:secret@127.0.0.1", "'ftp://REDACTED:REDACTED@127.0.0.1/v1/traces'"}};
    for (const auto& [endpoint, named] : rows) {
        const std::string argument = std::string("otel_exporter_otlp_endpoint=") + endpoint;
        const char* arguments[] = {argument.c_str()};
        otlp::Config config;
        otlp::LoadConfig(1, arguments, &config);
        ASSERT_FALSE(config.warnings.empty()) << endpoint;
        EXPECT_NE(config.warnings[0].find(named), std::string::npos) << config.warnings[0];
        EXPECT_EQ(config.warnings[0].find("secret"), std::string::npos) << config.warnings[0];
    }
}

// A per-signal header replaces the general one of its name, in any case; other general ones still go.
TEST(OtlpConfig, PerSignalHeadersReplaceGeneralOnesOfTheirName) {
    const char* arguments[] = {"otel_exporter_otlp_headers=Authorization=a,X-Team=t",
                               "otel_exporter_otlp_traces_headers=authorization=b"};
    otlp::Config config;
    otlp::LoadConfig(2, arguments, &config);
    EXPECT_EQ(config.traces.headers, (std::vector<std::string>{"X-Team: t", "authorization: b"}));
    EXPECT_EQ(config.metrics.headers, (std::vector<std::string>{"Authorization: a", "X-Team: t"}));
}

// Nothing rejected and no message: no partial success. Unknown fields are skipped; a malformed body reads as none.
TEST(OtlpAnswer, PartialSuccess) {
    using otlp::Format;
    const struct {
        Format format;
        std::string_view body;
        std::int64_t rejected;
        std::string_view message;
    } rows[] = {
        {Format::kProtobuf, "\x0A\x06\x08\x03\x12\x02no"sv, 3, "no"},
        {Format::kProtobuf, "\x11zzzzzzzz\x1Dzzzz\x0A\x03\x08\xAC\x02"sv, 300, ""},
        {Format::kProtobuf, "\x0A\x04\x12\x02ok\x08\x07"sv, 0, "ok"},
        {Format::kProtobuf, "\x0A\x02\x08\x00"sv, 0, ""},
        {Format::kProtobuf, "\x0A\x09\x08\x03"sv, 0, ""},
        {Format::kProtobuf, "", 0, ""},
        {Format::kJson,
         R"({"partialSuccess":{"rejectedDataPoints": "4","errorMessage":"\u007f\u0080\u07ff\u0800\n\"\t"}})", 4,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\n\"\t"},
        {Format::kJson, R"({"partialSuccess":{"rejectedSpans":2}})", 2, ""},
        {Format::kJson, R"({"partialSuccess":{}})", 0, ""},
    };
    for (const auto& row : rows) {
        std::int64_t rejected = -1;
        std::string message = "before";
        EXPECT_EQ(otlp::ReadPartialSuccess(row.format, std::string(row.body), &rejected, &message),
                  row.rejected != 0 || !row.message.empty())
            << row.body;
        EXPECT_EQ(rejected, row.rejected) << row.body;
        EXPECT_EQ(message, row.message) << row.body;
    }
}

// Two threads that find a handle's lock taken wait for it and then hold it one at a time: a count kept under it
// loses nothing. (Only two calls on one handle at the same instant reach the waiting; this makes it happen often.)
TEST(KitHandleLock, TwoThreadsHoldItOneAtATime) {
    vexlin_kit::Slot slot;
    volatile long count = 0;  // guarded by the slot's lock; read and written apart, so that two holders lose counts
    for (int round = 0; round < 8; ++round) {  // two threads that start at once meet in some rounds
        std::atomic<bool> go{false};
        const auto add = [&] {
            while (!go) {
            }
            for (int i = 0; i < 500000; ++i) vexlin_kit::Lock(&slot), count = count + 1, vexlin_kit::Unlock(&slot);
        };
        std::thread other(add);
        go = true;
        add();
        other.join();
    }
    EXPECT_EQ(count, 8000000);
}

}  // namespace
