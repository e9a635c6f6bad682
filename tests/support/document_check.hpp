#pragma once
// Checks every JSON answer of a service started from the build's binary
// against the API document (see harness.hpp for the overview).
#include "support/harness_base.hpp"

namespace harness {

// ---------------------------------------------------------------- API document
//
// Every JSON answer that http() receives from a service process started by
// ApiProcess (the build's own binary) is checked against the schemas of
// pkg/api/openapi.json, so the document cannot drift from the service: the
// route is found among the document's paths for that method (a literal
// segment preferred to a parameter, as the router does), the status must be
// documented for it, and the body must validate against that answer's
// application/json schema. A path or method without a route must be the 404
// NotFound record. A mismatch is a non-fatal failure of the running test.
// One validator process (Debian's python3-jsonschema, an implementation
// independent of the service) lives for the whole test program and serves
// all threads, one answer at a time.
//   validateAnswer(method, path, status, body)  "" when the answer matches,
//                                               else what does not.
//   setDocumentCheck(false)                     switches the check off for
//                                               a test that sends answers
//                                               the document rules out on
//                                               purpose (none does today).

// A string as a JSON string literal.
inline std::string jsonQuote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace detail {

inline constexpr const char* kValidatorScript = R"py(
import json, re, sys
try:
    import jsonschema
except ImportError:
    sys.exit(3)
sys.stdin.reconfigure(encoding="utf-8", errors="replace")
sys.stdout.reconfigure(encoding="utf-8")
doc = json.load(open(sys.argv[1], encoding="utf-8"))
components = doc.get("components", {})
checker = jsonschema.FormatChecker()
INSTANT = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$")
@checker.checks("date-time")
def instant(value):
    return not isinstance(value, str) or INSTANT.match(value) is not None
routes = []
for template, ops in doc["paths"].items():
    rx = "^" + "/".join("[^/]+" if s.startswith("{") else re.escape(s) for s in template.split("/")) + "$"
    routes.append((template.count("{"), template, re.compile(rx), ops))
routes.sort(key=lambda r: r[0])
validators = {}
def validator(key, schema):
    if key not in validators:
        root = {"$schema": "https://json-schema.org/draft/2020-12/schema", "components": components, "allOf": [schema]}
        validators[key] = jsonschema.Draft202012Validator(root, format_checker=checker)
    return validators[key]
def check(method, path, status, body):
    try:
        value = json.loads(body)
    except ValueError as e:
        return "the body is not JSON: %s" % e
    op = None
    for _, template, rx, ops in routes:
        if method.lower() in ops and rx.match(path):
            op = ops[method.lower()]
            break
    if op is None:
        if status != 404:
            return "no documented route for %s %s, yet status %d" % (method, path, status)
        key, schema = ("notFound",), components["responses"]["NotFound"]["content"]["application/json"]["schema"]
    else:
        answer = op["responses"].get(str(status)) or op["responses"].get("default")
        if answer is None:
            return "status %d is not documented for %s %s" % (status, method, template)
        if "$ref" in answer:
            answer = components["responses"][answer["$ref"].rsplit("/", 1)[1]]
        media = answer.get("content", {}).get("application/json")
        if media is None:
            return "a JSON answer is not documented for %s %s status %d" % (method, template, status)
        key, schema = (method, template, status), media["schema"]
    errors = sorted(validator(key, schema).iter_errors(value), key=lambda e: list(e.absolute_path))
    if not errors:
        return ""
    return "; ".join("at /%s: %s" % ("/".join(str(p) for p in e.absolute_path), e.message) for e in errors[:3])
for line in sys.stdin:
    try:
        q = json.loads(line)
        out = check(q["method"], q["path"], q["status"], q["body"])
    except Exception as e:
        out = "validator fault: %r" % (e,)
    sys.stdout.write(out.replace("\n", " ") + "\n")
    sys.stdout.flush()
)py";

// The validator process and the pipes to it; used under its mutex only.
struct DocumentValidator {
    std::mutex lock;
    bool started = false;
    std::string startFailure;
    pid_t pid = -1;
    Fd channel;           // both directions
    std::string pending;  // read but not yet consumed

    ~DocumentValidator() {
        channel.reset();  // end of input: the validator exits
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }

    void start() {
        started = true;
#ifdef API_SOURCE_DIR
        const std::string document = std::string(API_SOURCE_DIR) + "/pkg/api/openapi.json";
#else
        const std::string document = "pkg/api/openapi.json";
#endif
        // A socket pair rather than pipes: sends then never raise SIGPIPE.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw sysFailure("socketpair");
        channel = Fd(sv[0]);
        Fd childEnd(sv[1]);
        // Only this end: the validator reads its end blocking.
        ::fcntl(channel.fd, F_SETFL, ::fcntl(channel.fd, F_GETFL) | O_NONBLOCK);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, childEnd.fd, 0);
        posix_spawn_file_actions_adddup2(&fa, childEnd.fd, 1);
        std::string interpreter = "/usr/bin/python3", dashC = "-c", script = kValidatorScript, doc = document;
        if (::access(interpreter.c_str(), X_OK) != 0) interpreter = "python3";
        std::vector<char*> argv{interpreter.data(), dashC.data(), script.data(), doc.data(), nullptr};
        const int rc = posix_spawnp(&pid, interpreter.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid = -1;
            startFailure = "cannot start python3 for the API document check";
        }
    }

    // One answer in, one verdict line out.
    std::string check(const std::string& request) {
        if (!started) start();
        if (!startFailure.empty()) return startFailure;
        auto deadline = Clock::now() + Millis(30000);
        if (!sendAll(channel.fd, request, deadline)) return exitReason();
        for (;;) {
            auto nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string verdict = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return verdict;
            }
            if (readSome(channel.fd, pending, deadline) != ReadResult::Data) return exitReason();
        }
    }

    std::string exitReason() {
        int st = 0;
        if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
            pid = -1;
            startFailure = WIFEXITED(st) && WEXITSTATUS(st) == 3
                               ? "python3-jsonschema is missing (scripts/setup installs it)"
                               : "the API document validator ended (status " + std::to_string(st) + ")";
        } else if (startFailure.empty()) {
            startFailure = "the API document validator does not answer";
        }
        return startFailure;
    }
};

inline DocumentValidator& documentValidator() {
    static DocumentValidator v;
    return v;
}

struct CheckedPorts {
    std::mutex lock;
    std::vector<int> ports;
    std::atomic<bool> enabled{true};
};

inline CheckedPorts& checkedPorts() {
    static CheckedPorts p;
    return p;
}

// Called for every service process started from the build's binary.
inline void checkAnswersOn(const Env& env) {
    int port = 4000;
    if (auto it = env.find("PORT"); it != env.end() && !it->second.empty()) {
        try {
            port = std::stoi(it->second);
        } catch (const std::exception&) {
            return;  // a test of a bad PORT: nothing will listen
        }
    }
    auto& c = checkedPorts();
    std::lock_guard g(c.lock);
    if (std::find(c.ports.begin(), c.ports.end(), port) == c.ports.end()) c.ports.push_back(port);
}

inline bool answersChecked(int port) {
    auto& c = checkedPorts();
    if (!c.enabled) return false;
    std::lock_guard g(c.lock);
    return std::find(c.ports.begin(), c.ports.end(), port) != c.ports.end();
}

}  // namespace detail

inline void setDocumentCheck(bool on) { detail::checkedPorts().enabled = on; }

inline std::string validateAnswer(std::string_view method, std::string_view path, int status, std::string_view body) {
    auto q = path.find('?');
    std::string line = "{\"method\":" + jsonQuote(method) + ",\"path\":" + jsonQuote(path.substr(0, q)) +
                       ",\"status\":" + std::to_string(status) + ",\"body\":" + jsonQuote(body) + "}\n";
    auto& v = detail::documentValidator();
    std::lock_guard g(v.lock);
    return v.check(line);
}

}  // namespace harness
