// Parse throughput of the HTTP codec against http-parser, measured side by
// side on two corpora: pipelined header-heavy requests, and one large response
// (fixed-length and chunked) arriving piece by piece as a live stream does.
//
// --body_kib=N sets the size of the large response (default 16 MiB), so a
// smoke run can be cheap.
#include <benchmark/benchmark.h>

#include "Ratios.h"
#include <event2/buffer.h>
#include <http_parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "http/Request.h"
#include "http/Response.h"

namespace {

size_t gBodyBytes = size_t(16) << 20;
constexpr size_t kPiece = 16 * 1024;  // what one socket read hands over

const std::string& corpus() {
  static const std::string c = [] {
    const char* kinds[] = {
        "GET /app.ombo/ipc.flv?_token=1&req_id=2 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: player/1.0\r\n"
        "Accept: */*\r\nConnection: keep-alive\r\nRange: bytes=0-\r\n\r\n",
        "POST /app.ombo/cmd HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
        "Content-Length: 27\r\n\r\n{\"cmd\":\"ptz\",\"dir\":\"left\"}\n",
        "POST /app.ombo/voice HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: audio/x-g711\r\n\r\n10\r\n0123456789abcdef\r\n8\r\n01234567\r\n0\r\n\r\n",
    };
    std::string s;
    for (int i = 0; i < 300; ++i) s += kinds[i % 3];
    return s;
  }();
  return c;
}

const char kFlvHead[] =
    "HTTP/1.1 200 OK\r\nServer: ombo/1.0.0\r\nContent-Type: video/x-flv\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n";

std::string payload(size_t n) {
  std::string p(n, '\0');
  uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    p[i] = static_cast<char>(x >> 24);
  }
  return p;
}

const std::string& fixedAnswer() {
  static const std::string s = std::string(kFlvHead) + "Content-Length: " + std::to_string(gBodyBytes) + "\r\n\r\n" +
                               payload(gBodyBytes);
  return s;
}

// Chunks of the sizes FLV tags have (audio frames of a few hundred bytes,
// video frames up to some KiB), so chunk heads fall anywhere in a piece.
const std::string& chunkedAnswer() {
  static const std::string s = [] {
    std::string out = std::string(kFlvHead) + "Transfer-Encoding: chunked\r\n\r\n";
    std::string body = payload(gBodyBytes);
    uint32_t x = 7;
    char head[32];
    for (size_t at = 0; at < body.size();) {
      x = x * 1103515245u + 12345u;
      size_t n = 200 + (x >> 16) % 12000;
      if (n > body.size() - at) n = body.size() - at;
      std::snprintf(head, sizeof head, "%zx\r\n", n);
      out += head;
      out.append(body, at, n);
      out += "\r\n";
      at += n;
    }
    out += "0\r\n\r\n";
    return out;
  }();
  return s;
}

void OursPipelined(benchmark::State& state) {
  const std::string& in = corpus();
  evbuffer* buf = evbuffer_new();
  size_t messages = 0;
  for (auto _ : state) {
    evbuffer_add(buf, in.data(), in.size());
    while (evbuffer_get_length(buf) > 0) {
      p2p::http::Request* req = p2p::http::Request::create();
      req->setAction(0);
      int r = req->parse(buf);
      delete req;
      if (r != 0) break;
      ++messages;
    }
    evbuffer_drain(buf, evbuffer_get_length(buf));
  }
  benchmark::DoNotOptimize(messages);
  evbuffer_free(buf);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

int onMessage(http_parser* p) {
  ++*static_cast<size_t*>(p->data);
  return 0;
}

void HttpParserPipelined(benchmark::State& state) {
  const std::string& in = corpus();
  http_parser_settings s;
  http_parser_settings_init(&s);
  // The same work a caller of either needs: headers and body handed out.
  s.on_url = [](http_parser*, const char*, size_t) { return 0; };
  s.on_header_field = [](http_parser*, const char*, size_t) { return 0; };
  s.on_header_value = [](http_parser*, const char*, size_t) { return 0; };
  s.on_body = [](http_parser*, const char*, size_t) { return 0; };
  s.on_message_complete = onMessage;
  size_t messages = 0;
  for (auto _ : state) {
    http_parser p;
    http_parser_init(&p, HTTP_REQUEST);
    p.data = &messages;
    http_parser_execute(&p, &s, in.data(), in.size());
  }
  benchmark::DoNotOptimize(messages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Both sides pay what a socket read costs, one copy of each piece into the
// buffer the parser reads (the stream's evbuffer for us, a read buffer for
// http-parser); body bytes are then handed on as the relay does.
void oursStream(benchmark::State& state, const std::string& wire) {
  evbuffer* in = evbuffer_new();
  evbuffer* sink = evbuffer_new();
  for (auto _ : state) {
    p2p::http::Response* resp = p2p::http::Response::create();
    resp->setAction(0);
    resp->on("chunk", [sink](p2p::http::Response* r) {
      evbuffer_add_buffer(sink, r->body());
      evbuffer_drain(sink, evbuffer_get_length(sink));
    });
    int r = 1;
    for (size_t at = 0; at < wire.size() && r == 1; at += kPiece) {
      size_t n = wire.size() - at < kPiece ? wire.size() - at : kPiece;
      evbuffer_add(in, wire.data() + at, n);
      r = resp->parse(in);
    }
    size_t got = static_cast<size_t>(resp->ndelivered()) + evbuffer_get_length(resp->body());
    delete resp;
    if (r != 0 || got != gBodyBytes || evbuffer_get_length(in) != 0) {
      state.SkipWithError("the codec did not read the answer whole");
      break;
    }
  }
  evbuffer_free(sink);
  evbuffer_free(in);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

struct Tally {
  size_t body = 0;
  size_t done = 0;
};

void theirsStream(benchmark::State& state, const std::string& wire) {
  http_parser_settings s;
  http_parser_settings_init(&s);
  s.on_header_field = [](http_parser*, const char*, size_t) { return 0; };
  s.on_header_value = [](http_parser*, const char*, size_t) { return 0; };
  s.on_body = [](http_parser* p, const char*, size_t n) {
    static_cast<Tally*>(p->data)->body += n;
    return 0;
  };
  s.on_message_complete = [](http_parser* p) {
    ++static_cast<Tally*>(p->data)->done;
    return 0;
  };
  std::vector<char> rbuf(kPiece);
  for (auto _ : state) {
    Tally t;
    http_parser p;
    http_parser_init(&p, HTTP_RESPONSE);
    p.data = &t;
    for (size_t at = 0; at < wire.size(); at += kPiece) {
      size_t n = wire.size() - at < kPiece ? wire.size() - at : kPiece;
      std::memcpy(rbuf.data(), wire.data() + at, n);
      benchmark::ClobberMemory();
      if (http_parser_execute(&p, &s, rbuf.data(), n) != n) break;
    }
    if (t.done != 1 || t.body != gBodyBytes) {
      state.SkipWithError("http-parser did not read the answer whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void OursBodyFixed(benchmark::State& state) { oursStream(state, fixedAnswer()); }
void HttpParserBodyFixed(benchmark::State& state) { theirsStream(state, fixedAnswer()); }
void OursBodyChunked(benchmark::State& state) { oursStream(state, chunkedAnswer()); }
void HttpParserBodyChunked(benchmark::State& state) { theirsStream(state, chunkedAnswer()); }

BENCHMARK(OursPipelined);
BENCHMARK(HttpParserPipelined);
BENCHMARK(OursBodyFixed)->Unit(benchmark::kMicrosecond);
BENCHMARK(HttpParserBodyFixed)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursBodyChunked)->Unit(benchmark::kMicrosecond);
BENCHMARK(HttpParserBodyChunked)->Unit(benchmark::kMicrosecond);

// Takes our own flag out before the library sees the rest.
void takeOwnFlags(int& argc, char** argv) {
  const char kFlag[] = "--body_kib=";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0) {
      long kib = std::strtol(argv[i] + sizeof kFlag - 1, nullptr, 10);
      if (kib > 0) gBodyBytes = static_cast<size_t>(kib) * 1024;
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
}

}  // namespace

int main(int argc, char** argv) {
  takeOwnFlags(argc, argv);
  return bench::runWithRatios(argc, argv,
                              {{"OursPipelined", "HttpParserPipelined"},
                               {"OursBodyFixed", "HttpParserBodyFixed"},
                               {"OursBodyChunked", "HttpParserBodyChunked"}});
}
