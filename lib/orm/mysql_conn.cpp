#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "lib/orm/driver.hpp"

namespace orm::detail {
namespace {

// Server error codes that mean the connection is gone (besides the client's own 2xxx codes).
constexpr unsigned kServerShutdown = 1053;     // ER_SERVER_SHUTDOWN
constexpr unsigned kConnectionKilled = 1927;   // ER_CONNECTION_KILLED (MariaDB)
constexpr unsigned kInactivityTimeout = 4031;  // ER_CLIENT_INTERACTION_TIMEOUT (MySQL 8)

// Server error codes that ask for the transaction to be run again.
constexpr unsigned kLockWaitTimeout = 1205;      // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned kDeadlock = 1213;             // ER_LOCK_DEADLOCK; also a Galera certification
                                                 // conflict
constexpr unsigned kNodeNotReady = 1047;         // ER_UNKNOWN_COM_ERROR: "WSREP has not yet
                                                 // prepared node for application use"
constexpr unsigned kReadOnly = 1290;             // ER_OPTION_PREVENTS_STATEMENT (--read-only)
constexpr unsigned kReadOnlyTransaction = 1792;  // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
constexpr unsigned kReadOnlyMode = 1836;         // ER_READ_ONLY_MODE (MySQL)

// How long a host that could not be reached, or that refused writes, is tried only after the
// others of the list.
constexpr std::chrono::seconds kAvoidHost{30};

// Limits for one exchange with the server, so that a vanished peer cannot hang the service.
constexpr unsigned kConnectTimeoutSeconds = 10;
constexpr unsigned kReadWriteTimeoutSeconds = 600;

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultFreer>;

std::string errorText(unsigned code, const char* sqlstate, const char* message) {
  return fmt::format("Error {} ({}): {}", code, sqlstate != nullptr ? sqlstate : "HY000",
                     message != nullptr ? message : "");
}

// The connection cannot be used any more after this error.
bool breaksConnection(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == kServerShutdown ||
         code == kConnectionKilled || code == kInactivityTimeout;
}

// The server closed the connection (killed, restarted, timed out). On a TLS connection the
// library reports a close as a TLS error ("unexpected eof while reading").
bool serverGone(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == kConnectionKilled ||
         code == kInactivityTimeout || code == kServerShutdown || code == CR_SSL_CONNECTION_ERROR;
}

// The server cannot take writes through this connection (a Galera node outside the primary
// component, a server that turned read-only in a failover): the connection is given up so that
// the next one may go to another host of the list.
bool nodeUnusable(unsigned code) {
  return code == kNodeNotReady || code == kReadOnly || code == kReadOnlyTransaction ||
         code == kReadOnlyMode;
}

// What a caller may do about a failed statement: run its transaction again (a conflict, or a
// connection lost), or not.
errors::Kind kindOf(unsigned code) {
  if (code == kDeadlock || code == kLockWaitTimeout || nodeUnusable(code)) {
    return errors::Kind::kConflict;
  }
  if (serverGone(code) || code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR ||
      code == CR_SERVER_LOST_EXTENDED) {
    return errors::Kind::kTransport;
  }
  return errors::Kind::kOther;
}

// A client authentication plugin as the client library takes it: the layout of
// st_mysql_client_plugin_AUTHENTICATION and its constants, from <mysql/client_plugin.h>, which
// cannot be included as packaged (it includes a header that the package leaves out).
struct AuthPlugin {
  int type;
  unsigned int interfaceVersion;
  const char* name;
  const char* author;
  const char* desc;
  unsigned int version[3];
  const char* license;
  void* mysqlApi;
  int (*init)(char*, size_t, int, va_list);
  int (*deinit)();
  int (*options)(const char* option, const void*);
  int (*authenticateUser)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};
constexpr int kAuthenticationPlugin = 2;               // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned kAuthenticationInterface = 0x0100;  // ..._PLUGIN_INTERFACE_VERSION

// The first authentication method of every login outside Tls::kVerify, registered with the
// client library once (see loginGate).
int loginGate(MYSQL_PLUGIN_VIO* vio, MYSQL* m);
constexpr const char* kLoginGateName = "scanner_login_gate";
AuthPlugin loginGatePlugin = {
    kAuthenticationPlugin,
    kAuthenticationInterface,
    kLoginGateName,
    "holder scanner",
    "Sends no password material in the first login packet; refuses a server without TLS "
    "when TLS is required",
    {1, 0, 0},
    "same as the service",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    loginGate,
};

// Initialises the client library and registers the login gate, once; false when the gate
// could not be registered.
bool initLibrary() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return;
    registered = mysql_client_register_plugin(
                     m, reinterpret_cast<st_mysql_client_plugin*>(&loginGatePlugin)) != nullptr;
    mysql_close(m);
  });
  return registered;
}

std::string pad(unsigned v, int width) {
  return fmt::format("{:0{}}", v, width);
}

// Date and time values as text: "YYYY-MM-DD", "HH:MM:SS", "YYYY-MM-DD HH:MM:SS", with as many
// fractional digits as the column declares.
std::string timeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  std::string out;
  if (type == MYSQL_TYPE_TIME) {
    if (t.neg) out += '-';
    out += fmt::format("{:02}:{:02}:{:02}", t.day * 24 + t.hour, t.minute, t.second);
  } else {
    out = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) return out;
    out += fmt::format(" {:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  }
  if (decimals > 0 && decimals <= 6) {
    std::string frac = pad(static_cast<unsigned>(t.second_part % 1000000), 6);
    out += '.';
    out += frac.substr(0, decimals);
  }
  return out;
}

bool isIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool isTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME ||
         t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIME;
}

// Storage of one bound result column.
struct Cell {
  int64_t integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::vector<char> text = std::vector<char>(256);
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
};

// Storage of one bound parameter.
struct Param {
  int64_t integer = 0;
  double real = 0;
  unsigned long length = 0;
};

class MysqlConn final : public Conn {
 public:
  /// `unusable` is told when the server shows that it cannot take writes or is gone.
  MysqlConn(MysqlHandle m, std::function<void()> unusable)
      : m_(std::move(m)), unusable_(std::move(unusable)) {}

  StmtResult<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params) override {
    ExecResult out;
    auto r = run(sql, params, nullptr);
    if (!r) return std::unexpected(r.error());
    out.affected = *r;
    out.insertId = lastInsertId_;
    return out;
  }

  StmtResult<QueryResult> Query(std::string_view sql, const std::vector<Value>& params) override {
    QueryResult out;
    auto r = run(sql, params, &out);
    if (!r) return std::unexpected(r.error());
    if (!out.columns) out.columns = std::make_shared<std::vector<std::string>>();
    return out;
  }

  StmtResult<void> Ping() override {
    // A ping runs nothing on the server, so it counts as not executed.
    if (mysql_ping(m_.get()) != 0) return std::unexpected(connError(false));
    return {};
  }

  bool Broken() const override { return broken_; }

  std::string ServerVersion() const override {
    const char* v = mysql_get_server_info(m_.get());
    return v != nullptr ? v : "";
  }

 private:
  StmtError connError(bool executed) {
    const unsigned code = mysql_errno(m_.get());
    noteFailure(code);
    return StmtError{errors::Error(errorText(code, mysql_sqlstate(m_.get()), mysql_error(m_.get())),
                                   kindOf(code), code),
                     serverGone(code), executed};
  }

  StmtError stmtError(MYSQL_STMT* st, bool executed) {
    const unsigned code = mysql_stmt_errno(st);
    noteFailure(code);
    return StmtError{errors::Error(errorText(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st)),
                                   kindOf(code), code),
                     serverGone(code), executed};
  }

  // A connection that is gone, or on a server that cannot take writes, is not used again, and
  // its host is tried last for a while.
  void noteFailure(unsigned code) {
    if (!breaksConnection(code) && !nodeUnusable(code)) return;
    broken_ = true;
    if ((serverGone(code) || nodeUnusable(code)) && unusable_) unusable_();
  }

  static StmtError usage(std::string message) {
    return StmtError{errors::Error(std::move(message)), false, false};
  }

  // Prepares, binds and executes one statement; reads its rows into `rows` (or counts and drops
  // them when `rows` is null). Returns the rows affected or read.
  StmtResult<int64_t> run(std::string_view sql, const std::vector<Value>& params,
                          QueryResult* rows) {
    lastInsertId_ = 0;
    StmtHandle st(mysql_stmt_init(m_.get()));
    if (!st) return std::unexpected(connError(false));
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
      return std::unexpected(stmtError(st.get(), false));
    }
    const unsigned long expected = mysql_stmt_param_count(st.get());
    if (expected != params.size()) {
      return std::unexpected(
          usage(fmt::format("statement expects {} parameters, got {}", expected, params.size())));
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<Param> storage(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      Param& p = storage[i];
      const Value& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
        p.integer = *i64;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.integer;
      } else if (const auto* u64 = std::get_if<uint64_t>(&v)) {
        std::memcpy(&p.integer, u64, sizeof p.integer);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.integer;
        b.is_unsigned = 1;
      } else if (const auto* d = std::get_if<double>(&v)) {
        p.real = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &p.real;
      } else {
        const std::string& s = std::get<std::string>(v);
        p.length = s.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        // The library only reads input buffers.
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        b.length = &p.length;
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) {
      return std::unexpected(stmtError(st.get(), false));
    }
    if (mysql_stmt_execute(st.get()) != 0) return std::unexpected(stmtError(st.get(), true));

    ResultHandle meta(mysql_stmt_result_metadata(st.get()));
    if (!meta) {
      if (mysql_stmt_errno(st.get()) != 0) return std::unexpected(stmtError(st.get(), true));
      lastInsertId_ = mysql_stmt_insert_id(st.get());
      return static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
    }
    return fetchAll(st.get(), meta.get(), rows);
  }

  StmtResult<int64_t> fetchAll(MYSQL_STMT* st, MYSQL_RES* meta, QueryResult* out) {
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto columns = std::make_shared<std::vector<std::string>>();
    std::vector<Cell> cells(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      columns->emplace_back(f.name != nullptr ? std::string(f.name, f.name_length) : "");
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      Cell& c = cells[i];
      b.is_null = &c.isNull;
      b.error = &c.truncated;
      b.length = &c.length;
      if (isIntegerType(f.type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0 ? 1 : 0;
      } else if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.real;
      } else if (isTimeType(f.type)) {
        b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
        b.buffer = &c.time;
        b.buffer_length = sizeof c.time;
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.text.data();
        b.buffer_length = c.text.size();
      }
    }
    if (n > 0 && mysql_stmt_bind_result(st, binds.data()) != 0) {
      return std::unexpected(stmtError(st, true));
    }
    if (out != nullptr) out->columns = columns;
    int64_t count = 0;
    for (;;) {
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return std::unexpected(stmtError(st, true));
      ++count;
      if (out == nullptr) continue;
      std::vector<Value> values;
      values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        const MYSQL_FIELD& f = fields[i];
        const MYSQL_BIND& b = binds[i];
        Cell& c = cells[i];
        if (c.isNull) {
          values.emplace_back(std::monostate{});
        } else if (b.buffer_type == MYSQL_TYPE_LONGLONG) {
          if (b.is_unsigned) {
            uint64_t u;
            std::memcpy(&u, &c.integer, sizeof u);
            values.emplace_back(u);
          } else {
            values.emplace_back(c.integer);
          }
        } else if (b.buffer_type == MYSQL_TYPE_DOUBLE) {
          values.emplace_back(c.real);
        } else if (b.buffer == &c.time) {
          values.emplace_back(timeText(c.time, f.type, f.decimals));
        } else if (c.length <= c.text.size()) {
          values.emplace_back(std::string(c.text.data(), c.length));
        } else {
          // Longer than the bound buffer: read this column again at its full length.
          std::string whole(c.length, '\0');
          MYSQL_BIND full;
          std::memset(&full, 0, sizeof full);
          unsigned long len = 0;
          full.buffer_type = MYSQL_TYPE_STRING;
          full.buffer = whole.data();
          full.buffer_length = whole.size();
          full.length = &len;
          if (mysql_stmt_fetch_column(st, &full, i, 0) != 0) {
            return std::unexpected(stmtError(st, true));
          }
          whole.resize(std::min<unsigned long>(len, whole.size()));
          values.emplace_back(std::move(whole));
        }
      }
      out->rows.emplace_back(columns, std::move(values));
    }
    return count;
  }

  MysqlHandle m_;
  std::function<void()> unusable_;
  bool broken_ = false;
  uint64_t lastInsertId_ = 0;
};

bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// What the login gate of one connection attempt knows and saw.
struct LoginGate {
  bool requireTls = false;    // refuse a server that does not offer TLS
  bool refusedPlain = false;  // it did: nothing was sent
  std::string switchedTo;     // the method that the server's first switch request named
};

// The gate of the connection attempt that this thread is making (the client library runs the
// login on the thread that connects); null outside an attempt.
thread_local LoginGate* currentGate = nullptr;

// The name of the method in the authentication switch request at `packet` (0xFE, the name, a
// NUL), limited to the characters a method's name has, so that the server cannot put other
// text into an error message.
std::string switchMethod(const unsigned char* packet) {
  std::string name;
  for (const unsigned char* c = packet + 1; *c != 0 && name.size() < 64; ++c) {
    if (!std::isalnum(*c) && *c != '_' && *c != '-') return name + "...";
    name += static_cast<char>(*c);
  }
  return name;
}

// The first method of every login outside Tls::kVerify. It runs before the client sends
// anything: with TLS required and not offered by the server it refuses, so that not even the
// login packet leaves; otherwise it sends the login packet without any answer computed from the
// password and lets the server ask for the account's method by a switch request (a server asks
// for it whenever the client used another one), which the library then checks against the
// allowed methods. A server that accepts the login without any answer is taken at its word.
// Outside a connection attempt of connectOnce (a reconnection, which the service never asks
// for) it refuses.
int loginGate(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  LoginGate* gate = currentGate;
  if (gate == nullptr) return CR_ERROR;
  if (gate->requireTls && (m->server_capabilities & CLIENT_SSL) == 0) {
    gate->refusedPlain = true;
    return CR_ERROR;
  }
  unsigned char* packet = nullptr;
  // Sends the login packet and reads the answer; a switch request or an error packet reads as
  // a failure, left to the library.
  const int length = vio->read_packet(vio, &packet);
  if (length < 0) {
    if (m->net.read_pos != nullptr && m->net.read_pos[0] == 0xfe) {
      gate->switchedTo = switchMethod(m->net.read_pos);
    }
    return CR_ERROR;
  }
  // An OK packet has been read already; anything else is not an answer to a login.
  return length > 0 && packet[0] == 0 ? CR_OK_HANDSHAKE_COMPLETE : CR_SERVER_HANDSHAKE_ERR;
}

// Authentication methods allowed unless the server's certificate is verified: those that never
// hand over the password, whatever the server asks (the login gate among them, as the first
// method). Left out are mysql_clear_password (the password in clear text), dialog (PAM's
// questions, the password among the answers, in clear text), caching_sha2_password and
// sha256_password (the password in clear text over TLS, else encrypted to a public key that
// the server sends, so to one it chose) and mysql_old_password (a broken hash).
constexpr const char* kSafeAuthMethods =
    "scanner_login_gate,mysql_native_password,client_ed25519,auth_gssapi_client";

// Sets the TLS options and the allowed authentication methods on `m`, and what the login gate
// is to check on `gate`.
//
// What MariaDB Connector/C 3.3 does with them: with no TLS option it stays plain; once one is
// set it takes TLS when the server offers it and otherwise goes on in plain text, even with
// MYSQL_OPT_SSL_ENFORCE. Only MYSQL_OPT_SSL_VERIFY_SERVER_CERT makes it refuse a server
// without TLS before anything is sent, so with kRequired the login gate refuses it (and the
// cipher is checked again after connecting), and only kVerify may allow the methods that hand
// over the password: in every other mode a server, or someone in the middle who strips TLS or
// presents a certificate of its own, could ask for them. MYSQL_ENABLE_CLEARTEXT_PLUGIN is
// accepted but has no effect in 3.3; MARIADB_OPT_RESTRICTED_AUTH is what keeps them out.
errors::Result<void> setTls(MYSQL* m, const MysqlOptions& o, LoginGate& gate) {
  using Tls = MysqlOptions::Tls;
  const my_bool yes = 1;
  const my_bool no = 0;
  bool failed = false;
  auto set = [&](mysql_option option, const void* value) {
    failed = failed || mysql_optionsv(m, option, value) != 0;
  };
  switch (o.tls) {
    case Tls::kOff:
      break;
    case Tls::kPreferred:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      set(MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case Tls::kRequired:
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      set(MYSQL_OPT_SSL_ENFORCE, &yes);
      set(MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case Tls::kVerify:
      set(MYSQL_OPT_SSL_CA, o.tlsCA.c_str());
      set(MYSQL_OPT_SSL_ENFORCE, &yes);
      set(MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      break;
  }
  if (o.tls != Tls::kVerify) {
    gate.requireTls = o.tls == Tls::kRequired;
    set(MARIADB_OPT_RESTRICTED_AUTH, kSafeAuthMethods);
    set(MYSQL_DEFAULT_AUTH, kLoginGateName);
  }
  if (failed) return errors::Fail("the MySQL client library refused the TLS settings");
  return {};
}

// The error of a failed connection attempt, in the words of the client library except where
// they would not help.
std::string connectError(MYSQL* m, const MysqlOptions& o, const LoginGate& gate) {
  const unsigned code = mysql_errno(m);
  const char* sqlstate = mysql_sqlstate(m);
  if (code == CR_PLUGIN_NOT_ALLOWED) {
    // The library's text quotes the method name from the wrong place; the gate saw the
    // server's first switch request. The library allows any name within its list, so a name
    // found there was not the one refused: a later switch, which goes unnamed.
    const std::string method =
        gate.switchedTo.empty() ||
                std::string_view(kSafeAuthMethods).find(gate.switchedTo) != std::string_view::npos
            ? std::string("that is not allowed")
            : gate.switchedTo;
    return errorText(
        code, sqlstate,
        fmt::format("the server asked for the authentication method {}, which hands over the "
                    "password (in clear text, or encrypted to a key the server chose); refused "
                    "before any of it was sent: such methods need DB_TLS=verify (TLS with the "
                    "server's certificate checked), or give the account mysql_native_password "
                    "or ed25519",
                    method)
            .c_str());
  }
  std::string text = errorText(code, sqlstate, mysql_error(m));
  if (code == CR_SSL_CONNECTION_ERROR && o.tls == MysqlOptions::Tls::kVerify) {
    text += fmt::format(" (server certificate checked for host \"{}\" against the CA file {})",
                        o.host, o.tlsCA);
  }
  return text;
}

// A failed connection attempt: the client library's error code and the error text.
struct ConnectFailure {
  unsigned code = 0;
  std::string message;
};

// One connection attempt with the settings of `o`; the port is already checked.
std::expected<MysqlHandle, ConnectFailure> connectOnce(const MysqlOptions& o, unsigned port) {
  MysqlHandle m(mysql_init(nullptr));
  if (!m) return std::unexpected(ConnectFailure{0, "out of memory for a MySQL connection"});
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned connectTimeout = kConnectTimeoutSeconds;
  const unsigned ioTimeout = kReadWriteTimeoutSeconds;
  const unsigned noLocalInfile = 0;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  LoginGate gate;
  if (auto tls = setTls(m.get(), o, gate); !tls) {
    return std::unexpected(ConnectFailure{0, tls.error().Message()});
  }
  const char* database = o.database.empty() ? nullptr : o.database.c_str();
  const char* host = o.host.empty() ? nullptr : o.host.c_str();
  currentGate = &gate;
  const bool connected = mysql_real_connect(m.get(), host, o.user.c_str(), o.password.c_str(),
                                            database, port, nullptr, 0) != nullptr;
  currentGate = nullptr;
  if (gate.refusedPlain) {
    return std::unexpected(ConnectFailure{
        0, "TLS is required, but the server did not offer it; refused before the login"});
  }
  if (!connected) {
    return std::unexpected(ConnectFailure{mysql_errno(m.get()), connectError(m.get(), o, gate)});
  }
  return m;
}

}  // namespace

errors::Result<std::shared_ptr<MysqlConnector>> MysqlConnector::Make(const MysqlOptions& o) {
  if (hasNul(o.host) || hasNul(o.user) || hasNul(o.password) || hasNul(o.database) ||
      hasNul(o.tlsCA)) {
    return errors::Fail("connection settings must not contain NUL bytes");
  }
  auto hosts = orm::ParseMysqlHosts(o.host, o.port);
  if (!hosts) return std::unexpected(hosts.error());
  if (o.tls == MysqlOptions::Tls::kVerify && o.tlsCA.empty()) {
    return errors::Fail("verifying the server's certificate needs a CA file");
  }
  if (!initLibrary()) {
    return errors::Fail("the MySQL client library did not take the login method of the service");
  }
  return std::shared_ptr<MysqlConnector>(new MysqlConnector(o, std::move(*hosts)));
}

MysqlConnector::MysqlConnector(MysqlOptions options, std::vector<MysqlHost> hosts)
    : options_(std::move(options)), hosts_(std::move(hosts)), avoidUntil_(hosts_.size()) {}

void MysqlConnector::avoid(size_t index) {
  if (hosts_.size() < 2) return;
  std::lock_guard lock(mu_);
  avoidUntil_[index] = std::chrono::steady_clock::now() + kAvoidHost;
}

std::vector<size_t> MysqlConnector::order() {
  std::vector<size_t> good, avoided;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    (avoidUntil_[i] > now ? avoided : good).push_back(i);
  }
  good.insert(good.end(), avoided.begin(), avoided.end());
  return good;
}

errors::Result<std::unique_ptr<Conn>> MysqlConnector::connectTo(size_t index) {
  MysqlOptions o = options_;
  o.host = hosts_[index].host;
  const unsigned port = hosts_[index].port;
  auto m = connectOnce(o, port);
  if (!m && o.tls == MysqlOptions::Tls::kPreferred && m.error().code == CR_SSL_CONNECTION_ERROR) {
    // The server offers TLS but the handshake failed (an old server's protocol versions or
    // ciphers, a broken certificate file): preferred then means plain, as with a server that
    // offers no TLS at all.
    MysqlOptions plain = o;
    plain.tls = MysqlOptions::Tls::kOff;
    m = connectOnce(plain, port);
  }
  if (!m) {
    // A server that cannot be reached (down, not listening yet, gone during the handshake) is
    // worth waiting for; a refused login or a missing database is not.
    const unsigned code = m.error().code;
    const bool unreachable = code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR ||
                             code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR ||
                             code == kServerShutdown;
    return errors::Fail(std::move(m.error().message),
                        unreachable ? errors::Kind::kTransport : errors::Kind::kOther);
  }
  if (o.tls == MysqlOptions::Tls::kRequired && mysql_get_ssl_cipher(m->get()) == nullptr) {
    // The library went on without TLS (see setTls). No clear-text method was allowed, so the
    // password did not go out as it is; the connection is closed unused.
    return errors::Fail("TLS is required, but the server did not offer it");
  }
  std::weak_ptr<MysqlConnector> self = weak_from_this();
  return std::make_unique<MysqlConn>(std::move(*m), [self, index] {
    if (auto connector = self.lock()) connector->avoid(index);
  });
}

errors::Result<std::unique_ptr<Conn>> MysqlConnector::Connect() {
  if (hosts_.size() == 1) return connectTo(0);
  // Sequential failover: each host of the list in order (those that failed lately last) until
  // one takes the connection.
  std::string failures;
  bool allUnreachable = true;
  for (const size_t i : order()) {
    auto conn = connectTo(i);
    if (conn) return conn;
    avoid(i);
    allUnreachable = allUnreachable && conn.error().Is(errors::Kind::kTransport);
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", hosts_[i].Describe(), conn.error().Message());
  }
  return errors::Fail("no host of the list took the connection: " + failures,
                      allUnreachable ? errors::Kind::kTransport : errors::Kind::kOther);
}

}  // namespace orm::detail

namespace orm {

namespace {

// A port in decimal, 1 to 65535.
std::optional<unsigned> parsePort(std::string_view text) {
  unsigned port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

errors::Error badPort(std::string_view text) {
  return errors::Error(fmt::format("invalid port \"{}\": expected a number from 1 to 65535", text));
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

errors::Result<std::vector<MysqlHost>> ParseMysqlHosts(std::string_view list,
                                                       std::string_view defaultPort) {
  std::vector<MysqlHost> hosts;
  const bool several = list.find(',') != std::string_view::npos;
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    std::string_view entry = trimmed(
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (entry.empty() && several) return errors::Fail("empty entry in the host list");
    std::string_view host = entry;
    std::optional<std::string_view> port;
    if (entry.starts_with('[')) {
      // [IPv6 literal] or [IPv6 literal]:port
      const auto close = entry.find(']');
      if (close == std::string_view::npos) {
        return errors::Fail(fmt::format("host \"{}\": missing ']'", entry));
      }
      host = entry.substr(1, close - 1);
      const std::string_view rest = entry.substr(close + 1);
      if (!rest.empty()) {
        if (!rest.starts_with(':')) {
          return errors::Fail(fmt::format("host \"{}\": expected ':' after ']'", entry));
        }
        port = rest.substr(1);
      }
    } else if (const auto colon = entry.find(':');
               colon != std::string_view::npos &&
               entry.find(':', colon + 1) == std::string_view::npos) {
      // host:port; a text with several colons is an IPv6 literal without a port.
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    if (host.empty() && (several || port)) {
      return errors::Fail(fmt::format("host \"{}\": empty host name", entry));
    }
    const std::string_view portText = port ? *port : defaultPort;
    auto number = parsePort(portText);
    if (!number) return std::unexpected(badPort(portText));
    hosts.push_back(MysqlHost{std::string(host), *number});
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return hosts;
}

std::string MysqlHost::Describe() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace orm
