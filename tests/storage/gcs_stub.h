// A local stand-in for the Cloud Storage JSON API, enough for the store's requests:
// buckets (409 when one exists), media, multipart and resumable uploads (chunks must be
// multiples of 256 KiB but the last), object resources, ranged media reads (of a named
// generation only while it is the live one; md5Hash and crc32c in each, and a client's crc32c
// or md5 for the object, with the last chunk or in a multipart upload's resource, checked
// against the bytes that arrived as the service does: 400 when they differ), listings in pages of
// `pageSize`, deletes (ifGenerationMatch honoured: 412 for another generation), rewrites that take
// two calls, cancelled resumable sessions (DELETE: 499), notification configurations, a token
// endpoint for service-account JWTs and refresh tokens, and the metadata server's token.
// Errors use the API's {"error":{...}} shape. Faults: the next N requests of a method can
// be answered with a status. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/stub_server.h"
#include "util/json_text.h"

namespace tarnwick::storage::testing {

class GCSStub {
 public:
  struct Obj {
    std::string data;
    std::map<std::string, std::string> metadata;
    std::string created;
    int64_t generation = 0;  // set when the object is stored at its name
  };
  struct Bucket {
    std::string project;
    nlohmann::json resource;
    std::map<std::string, Obj> objects;
    std::vector<nlohmann::json> notifications;
  };

  GCSStub();
  std::string start() { return server_.start(); }
  std::string url() const { return server_.url(); }

  // The next `count` requests with this method get `status` and an error body.
  void failNext(const std::string& method, int count, int status);
  // The bearer token every API request must carry ("" accepts any request).
  void requireToken(std::string token);
  // The public key (PEM) that verifies service-account JWTs at /token.
  void trustKey(std::string pem) { publicKey_ = std::move(pem); }

  std::mutex mu;  // guards everything below
  std::map<std::string, Bucket> buckets;
  std::vector<std::string> requests;  // "METHOD path?query" of each API request
  std::vector<std::string> tokenForms;
  int pageSize = 2;
  size_t largestChunk = 0;
  int64_t receivedChunkBytes = 0;  // every byte of resumable chunks the stub kept

 private:
  bool checkFault(const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req, httplib::Response& res);
  // Stores obj at bucket/name as a new generation (caller holds mu).
  const Obj& store(const std::string& bucket, const std::string& name, Obj obj);
  void routes();

  tarnwick::testing::StubServer server_;
  std::map<std::string, std::pair<int, int>> faults_;  // method -> (count, status)
  std::string token_;
  std::string publicKey_;
  struct Session {
    std::string bucket, name;
    Obj obj;
    std::string finished{};  // the object's resource once the upload completed
  };
  std::map<std::string, Session> sessions_;
  int nextID_ = 1;
  int64_t nextGeneration_ = 1700000000000001;
};

}  // namespace tarnwick::storage::testing
