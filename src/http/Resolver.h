#pragma once
// The thread's HTTP DNS resolver: a local server under a fixed virtual host
// that answers "GET /d?dn=name" with the addresses an encrypted public
// HTTP DNS service gives for the name, cached for the resolver's life.

#include <map>
#include <set>
#include <string>

#include "http/Server.h"

namespace p2p {
namespace http {

class Request;
class Response;

class Resolver : public Server {
 public:
  // Both the server's name and the first path segment of local look-ups.
  static constexpr const char* kHost = "dns.ombo";
  static constexpr size_t kMaxName = 255;
  static constexpr int kHttpDns = 4;

  // The service and the account have no built-in values: they start as the
  // build settings TALVO_HTTPDNS_SERVER, _ACCOUNT and _KEY, and while those
  // are empty every look-up fails (404). Process-wide; each look-up reads
  // them anew.
  struct Settings {
    std::string server;   // IP literal of the service, optionally ":port" (80)
    std::string account;  // decimal account id
    std::string key;      // the 8-byte DES key; never logged
  };
  static void configure(const Settings& s);
  static Settings settings();

  struct Record {
    Resolver* resolver = nullptr;
    std::string result;  // each address followed by ";"
    Request* request = nullptr;
    bool failed = false;
    std::set<Response*> waiting;
  };

  P2P_CREATE(Resolver)
  Resolver();
  ~Resolver() override;
  int init() override;
  int destroy() override;
  void prepare() override;

  // A new record for domain (replacing any), with `waiter` (if given)
  // waiting before the look-up starts, so a failure at once still answers it.
  Record* parse(const std::string& domain, Response* waiter = nullptr);
  void parseHttpDns(Record* record, const std::string& domain);
  void didSuccess(Record* record);
  void didBothFail(Record* record);
  const std::map<std::string, Record*>& records() const { return records_; }
  int method() const { return method_; }

  // The query's "dn": DES-ECB of the PKCS#5-padded name, lower-case hex.
  // Empty for a name over kMaxName bytes or a key that is not 8 bytes.
  static std::string encryptName(const std::string& name, const std::string& key);
  // An answer body (hex of either case) back to its plaintext; empty when
  // it does not decode.
  static std::string decryptAnswer(const std::string& hex, const std::string& key);
  // The IP literals of "a;b;c,ttl" (the part before the last comma), each
  // followed by ";"; empty when there is none.
  static std::string addressesOf(const std::string& plaintext);

 private:
  void route(Request* req, Response* resp);
  void wait(Record* record, Response* resp);
  void answer(Record* record, Response* resp, const std::string& key, const std::string& origin);
  void drop(Record* record);

  std::map<std::string, Record*> records_;
  int method_ = 0;
};

}  // namespace http
}  // namespace p2p
