// What the store answered to one command, as this service holds it: the
// protocol's reply kinds in plain C++ values (the parser's own types stay in
// the connection's source), and one more kind for a command that got no
// answer at all.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarn::service::fleet {

struct StoreReply {
  enum class Kind {
    kNil,      // a nil bulk string or array
    kInteger,  // `integer`
    kString,   // a bulk string in `text`
    kStatus,   // a status line ("OK", "PONG") in `text`
    kError,    // the store refused the command: its error line in `text` ("WRONGTYPE ...")
    kArray,    // `elements`
    kFailed,   // no answer: the store down, the connection ended or the deadline passed; why in `text`
  };

  Kind kind = Kind::kNil;
  long long integer = 0;
  std::string text;
  std::vector<StoreReply> elements;

  static StoreReply Failed(std::string why) { return {Kind::kFailed, 0, std::move(why), {}}; }

  // Whether the store answered the command without an error.
  bool ok() const { return kind != Kind::kError && kind != Kind::kFailed; }
  bool failed() const { return kind == Kind::kFailed; }
  bool is_text() const { return kind == Kind::kString || kind == Kind::kStatus; }
};

}  // namespace tarn::service::fleet
