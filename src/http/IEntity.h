#pragma once
// One HTTP/1.1 message: headers, body, the incremental parser for incoming
// bytes and the packer for outgoing ones.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "framework/Observable.h"
#include "http/Common.h"

struct evbuffer;

namespace p2p {
namespace http {

class IStream;

using Headers = std::map<std::string, std::string, NoCaseCompare>;

class IEntity : public Observable {
 public:
  IEntity();
  ~IEntity() override;
  int init() override;
  int destroy() override;

  virtual IEntity* setHeader(const std::string& name, const std::string& value);
  virtual IEntity* setHeaders(const Headers& headers);
  virtual IEntity* clearHeaders();
  virtual IEntity* setBody(evbuffer* body);
  virtual IEntity* setBody(const std::string& body);
  virtual IEntity* setBody(const void* data, size_t len);
  // -1 refused, 0 the fixed-length body is now complete, 1 more may follow.
  virtual int write(evbuffer* data);
  // -1 when there is no stream to write to (nothing is sent).
  virtual int make();
  virtual IEntity* serveContent(Transfer_e t);
  virtual int close();
  virtual int pack(evbuffer* buf);
  virtual int packFirstLine(evbuffer* buf) = 0;
  virtual int packHeaders(evbuffer* buf);
  virtual int packContentLength();
  virtual int packBody(evbuffer* buf);
  virtual int listen();
  virtual int offListen();
  virtual void setWatermark(size_t low, size_t high);
  virtual int parseFirstLine(char* line, size_t len) = 0;
  virtual int parseHeader();
  virtual void parsedHeader(const std::string& name, const std::string& value);
  virtual int parseContentLength();
  virtual void toParse();
  virtual int parsed();
  virtual int complete();
  virtual int cancel();

  int write(const std::string& data);
  int write(const void* data, size_t len);
  // 1 more bytes needed, 0 message complete, -1 error.
  int parse(evbuffer* in);

  int action() const { return action_; }
  void setAction(int a) { action_ = a; }
  const char* protocol() const { return protocol_; }
  void setProtocol(const char* p) { protocol_ = p; }
  int state() const { return state_; }
  bool didParsed() const { return didParsed_; }
  bool finished() const { return finished_; }
  const Version& version() const { return version_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // Empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return headers_.count(name) != 0; }
  // Made on first use: most requests carry no body, most answers are filled later.
  evbuffer* body() const { return body_ ? body_ : makeBody(); }
  const std::string& chunkExt() const { return chunkExt_; }
  void setChunkExt(const std::string& ext) { chunkExt_ = ext; }
  int64_t length() const { return length_; }
  uint64_t ntoread() const { return ntoread_; }
  int64_t nwrote() const { return nwrote_; }
  Transfer_e transfer() const { return transfer_; }
  int64_t ndelivered() const { return ndelivered_; }
  IStream* stream() const { return stream_; }
  void setStream(IStream* s) { stream_ = s; }
  int64_t nparsed() const { return nparsed_; }
  void setNparsed(int64_t n) { nparsed_ = n; }

  int64_t nparsed_ = 0;

 protected:
  // Marks the frames running on this entity so a handler that deletes it
  // ends the work in progress instead of touching freed memory.
  // The entity keeps the address of a frame's Life only while that frame
  // runs: the destructor puts the previous one back (or, when the entity died
  // under it, leaves it alone), so the pointer never outlives the frame. GCC's
  // -Wdangling-pointer cannot follow that hand-back through an inlined caller.
  struct Life {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    explicit Life(IEntity* e) : e_(e), prev_(e->life_) { e->life_ = this; }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    ~Life() {
      if (!dead_) e_->life_ = prev_;
    }
    IEntity* e_;
    Life* prev_;
    bool dead_ = false;
  };
  friend struct Life;

  evbuffer* makeBody() const;
  size_t heldBytes() const;
  // One header line; the input may still hold it, so nothing it calls may
  // run a handler unless the line is refused.
  int headerLine(std::string_view line, size_t colon);
  int parseBody(evbuffer* in);
  int parseChunk(evbuffer* in);
  // 1 a line (in line_, without its end), 0 none complete yet, -1 longer
  // than a line may be.
  int readLine(evbuffer* in);
  // Records the error and completes; always -1.
  int fail(int code, const std::string& text);
  // Triggers "chunk" and counts what its handlers drained; false if gone.
  // `held` is the body's length before, and after on return.
  bool deliverChunk(Life& life, size_t& held);
  bool headerIsSafe(const std::string& name, const std::string& value) const;
  // The announced length when known before or after packing, else -1.
  int64_t knownLength() const;
  void frameChunk(evbuffer* from, evbuffer* to);
  // Body bytes from the input into the body without copying them (see Slab).
  void moveChunkData(evbuffer* in, size_t n);
  // A whole chunk of n bytes `at` bytes into the input's first chain (`len`
  // bytes from `head`), in the slab: referenced into the body and drained
  // with what precedes it. False (nothing done) when it lies elsewhere or is
  // cheaper copied.
  bool takeChunkInPlace(evbuffer* in, const char* head, size_t len, size_t at, size_t n);
  void logLine(const char* dir, const std::string& line) const;

  // The headers the codec reads or fills itself. While one parse call has the
  // map to itself it knows where each of them lies, or that it is absent, and
  // finds them without a search (see indexHeaders); outside it looks them up.
  // The index is dropped before any handler runs: handlers may change the map.
  enum Known : uint8_t {
    kHost,
    kAccept,
    kConnection,
    kUserAgent,
    kContentType,
    kContentLength,
    kTransferEncoding,
    kRange,
    kKnownCount
  };
  // The Known a name is (case aside), or -1.
  static int knownName(std::string_view name);
  // Takes the map into the index when it is small (a new message's); false otherwise.
  bool indexHeaders();
  Headers::iterator findHeader(Known k, std::string_view name) {
    if (!indexed_) return headers_.find(name);
    return knownBits_ >> k & 1 ? known_[k] : headers_.end();
  }

  int action_ = 1;
  const char* protocol_ = "";
  int state_ = 0;
  bool didParsed_ = false;
  bool finished_ = false;
  std::string pending_;
  std::string line_;
  Version version_ = kVersion;
  Headers headers_;
  mutable evbuffer* body_ = nullptr;
  std::string chunkExt_;
  int64_t length_ = 0;
  uint64_t ntoread_ = 0;
  int64_t nwrote_ = 0;
  Transfer_e transfer_ = TRANSFER_FIXED;
  int64_t ndelivered_ = 0;
  IStream* stream_ = nullptr;
  size_t scanned_ = 0;
  size_t headerBytes_ = 0;
  bool lengthConflict_ = false;
  Life* life_ = nullptr;
  bool indexed_ = false;
  uint8_t knownBits_ = 0;
  Headers::iterator known_[kKnownCount];
  struct Slab;
  Slab* slab_ = nullptr;
  // The slab before slab_, taken again for a new chain once unreferenced.
  Slab* spare_ = nullptr;
  Slab* takeSpare();
  evbuffer* scratch_ = nullptr;
};

}  // namespace http
}  // namespace p2p
