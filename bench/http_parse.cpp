// Parse throughput of the HTTP codec against http-parser on one pipelined
// corpus of requests, measured side by side.
#include <benchmark/benchmark.h>

#include "Ratios.h"
#include <event2/buffer.h>
#include <http_parser.h>

#include <cstdio>
#include <map>
#include <string>

#include "http/Request.h"

namespace {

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

BENCHMARK(OursPipelined);
BENCHMARK(HttpParserPipelined);

}  // namespace

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {{"OursPipelined", "HttpParserPipelined"}}); }
