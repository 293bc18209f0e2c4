// What the backend reads out of a monitoring submission: the sums of its
// application fields (Base64 of gzip of {KEY: aggregate}) and the
// configuration answer for the servers its metadata names. Both follow the
// Python backend simulator's reading of the same form, odd inputs included,
// and read JSON with simdjson's DOM only, independent of the proxy's codec.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "field_codec.h"
#include "form.h"

namespace backendload {

struct AppTotals {
  int64_t requests = 0;
  int64_t rtx = 0;
};

struct SubmissionTotals {
  std::string env;                                      // the first metadata's "env"; "" when none
  std::vector<std::pair<std::string, AppTotals>> apps;  // per field name, in order of first field
  std::vector<std::string> errors;                      // one text per undecodable field
};

// The decoding state one request uses at a time (parser and buffers keep
// their capacity from one submission to the next).
class Decoder {
 public:
  SubmissionTotals Totals(const std::vector<FormField>& form);

  // The JSON answer to a submission: a configuration record for every server
  // its metadata names, for the applications it names. nullopt where the
  // Python simulator's answer fails (a server name that is a list, an
  // application list that is a number): it then closes without an answer.
  std::optional<std::string> ConfigAnswer(const std::vector<FormField>* form);

 private:
  std::optional<std::string> ApplicationTotals(const std::string& name, std::string_view raw, AppTotals& out);
  simdjson::dom::parser parser_;
  Gunzipper gunzip_;
  std::string gz_;
};

// Decoders lent to requests: as many exist as requests ever decoded at once.
class DecoderPool {
 public:
  class Lease {
   public:
    Lease(DecoderPool& pool, std::unique_ptr<Decoder> d) : pool_(pool), d_(std::move(d)) {}
    ~Lease() { pool_.Give(std::move(d_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Decoder* operator->() { return d_.get(); }

   private:
    DecoderPool& pool_;
    std::unique_ptr<Decoder> d_;
  };
  Lease Take();

 private:
  void Give(std::unique_ptr<Decoder> d);
  std::mutex mu_;
  std::vector<std::unique_ptr<Decoder>> free_;
};

}  // namespace backendload
