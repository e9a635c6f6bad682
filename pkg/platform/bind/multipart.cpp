// The multipart/form-data decoder: boundary, parts, and file parts spilled to disk past the memory limit.
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/bind/fields.hpp"
#include "pkg/platform/compute/compute.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

namespace platform::bind {

using namespace detail;

namespace {

struct Disposition {
    std::string type;
    std::string name;
    std::string filename;
    bool hasName = false;
    bool hasFilename = false;
};

// "form-data; name=\"x\"; filename=\"a.txt\"" (parameter names without case).
Disposition parseDisposition(std::string_view v) {
    Disposition d;
    auto semi = v.find(';');
    d.type = lowerASCII(trimSpace(v.substr(0, semi)));
    while (semi != std::string_view::npos) {
        v.remove_prefix(semi + 1);
        std::size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        std::size_t eq = v.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key = lowerASCII(trimSpace(v.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
        std::string value;
        if (j < v.size() && v[j] == '"') {
            ++j;
            while (j < v.size() && v[j] != '"') {
                if (v[j] == '\\' && j + 1 < v.size()) ++j;
                value += v[j++];
            }
            if (j < v.size()) ++j;  // closing quote
            semi = v.find(';', j);
        } else {
            semi = v.find(';', j);
            value = std::string(trimSpace(v.substr(j, semi == std::string_view::npos ? semi : semi - j)));
        }
        if (key == "name") {
            d.name = std::move(value);
            d.hasName = true;
        } else if (key == "filename") {
            d.filename = std::move(value);
            d.hasFilename = true;
        }
    }
    return d;
}

// After a delimiter "--boundary": true when it ends a delimiter line, i.e. is
// followed by "--" (the close delimiter) or blanks and a line end. `next` is
// set to where the following part's headers start (or the epilogue).
bool delimiterEnds(std::string_view body, std::size_t after, bool& close, std::size_t& next) {
    if (body.substr(after, 2) == "--") {
        close = true;
        next = after + 2;
        return true;
    }
    std::size_t i = after;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    if (body.substr(i, 2) == "\r\n") {
        next = i + 2;
    } else if (body.substr(i, 1) == "\n") {
        next = i + 1;
    } else {
        return false;
    }
    close = false;
    return true;
}

}  // namespace

TempFile::~TempFile() { release(); }

TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), file_(o.file_) {
    o.path_.clear();
    o.file_ = nullptr;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        release();
        path_ = std::move(o.path_);
        file_ = o.file_;
        o.path_.clear();
        o.file_ = nullptr;
    }
    return *this;
}

void TempFile::release() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool TempFile::create() {
    release();
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = (dir && *dir) ? dir : "/tmp";
    tmpl += "/upload-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    path_ = tmpl;
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        release();
        return false;
    }
    return true;
}

bool TempFile::write(std::string_view data) {
    if (!file_) return false;
    if (data.empty()) return true;
    return std::fwrite(data.data(), 1, data.size(), file_) == data.size() && std::fflush(file_) == 0;
}

std::string multipartBoundary(std::string_view ct) {
    auto semi = ct.find(';');
    while (semi != std::string_view::npos) {
        ct.remove_prefix(semi + 1);
        auto eq = ct.find('=');
        if (eq == std::string_view::npos) return {};
        std::string key = lowerASCII(trimSpace(ct.substr(0, eq)));
        std::string_view rest = ct.substr(eq + 1);
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        std::string value;
        if (i < rest.size() && rest[i] == '"') {
            std::size_t j = i + 1;
            while (j < rest.size() && rest[j] != '"') {
                if (rest[j] == '\\' && j + 1 < rest.size()) ++j;
                value += rest[j++];
            }
            if (j >= rest.size()) return {};  // unterminated quote
            semi = rest.find(';', j);
        } else {
            semi = rest.find(';', i);
            value = std::string(trimSpace(rest.substr(i, semi == std::string_view::npos ? semi : semi - i)));
        }
        ct = rest;  // `semi` is relative to rest
        if (key == "boundary") {
            if (value.empty() || value.size() > 70) return {};
            return value;
        }
    }
    return {};
}

namespace {

// The first delimiter line; whatever precedes it is preamble. False when
// there is none.
bool skipPreamble(std::string_view body, const std::string& delim, bool& close, std::size_t& next) {
    for (std::size_t at = 0;;) {
        std::size_t f = body.find(delim, at);
        if (f == std::string_view::npos) return false;
        if ((f == 0 || body[f - 1] == '\n') && delimiterEnds(body, f + delim.size(), close, next)) return true;
        at = f + 1;
    }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The header block from `pos` up to the empty line, names in lower case,
// folded lines joined; `pos` moves past the empty line.
std::optional<std::string> readPartHeaders(std::string_view body, std::size_t& pos, const Limits& lim,
                                           Headers& headers) {
    const std::size_t headerStart = pos;
    for (;;) {
        std::size_t eol = body.find('\n', pos);
        if (eol == std::string_view::npos || eol - headerStart > lim.partHeader) {
            if (eol == std::string_view::npos && body.size() - headerStart <= lim.partHeader)
                return "multipart: unexpected end of body in part header";
            return "multipart: part header too large";
        }
        std::string_view line = body.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = eol + 1;
        if (line.empty()) return std::nullopt;
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().second += ' ';
            headers.back().second += trimSpace(line);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return "multipart: malformed MIME header line: " + quote(line);
        headers.emplace_back(lowerASCII(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
    }
}

// The end of the content that starts at `pos`: the line end before the next
// delimiter line; `next` is where the part after it starts. False when no
// delimiter line follows.
bool findPartEnd(std::string_view body, const std::string& delim, std::size_t pos, bool& close, std::size_t& next,
                 std::size_t& contentEnd) {
    for (std::size_t at = pos;;) {
        std::size_t f = body.find(delim, at);
        if (f == std::string_view::npos) return false;
        // A delimiter line starts the content (empty part) or follows a line end.
        if ((f == pos || body[f - 1] == '\n') && delimiterEnds(body, f + delim.size(), close, next)) {
            contentEnd = f;
            if (f > pos) {
                contentEnd = f - 1;
                if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
            }
            return true;
        }
        at = f + 1;
    }
}

// Keeps one named part: a value in memory, or a file part in memory while
// the parts held stay within the memory limit and spilled to disk beyond it.
std::optional<std::string> storePart(const Disposition& d, std::string_view content, const Limits& lim,
                                     std::size_t& held, MultipartForm& out) {
    if (!d.hasFilename || d.filename.empty()) {
        held += content.size();
        if (held > lim.multipartMemory) return "multipart: message too large";
        out.values[d.name].emplace_back(content);
        return std::nullopt;
    }
    FilePart fp;
    fp.field = d.name;
    fp.filename = d.filename;
    fp.size = content.size();
    if (held + content.size() <= lim.multipartMemory) {
        held += content.size();
        fp.data = std::string(content);
    } else {
        // Creating and writing the file block the thread. In a request's
        // coroutine they run on a compute thread while the coroutine waits,
        // so the network thread goes on serving its other connections.
        const bool stored = platform::compute::Run([&] { return fp.spill.create() && fp.spill.write(content); });
        if (!stored) return "multipart: cannot store file part";
    }
    out.files.push_back(std::move(fp));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parseMultipart(std::string_view body, std::string_view boundary, MultipartForm& out,
                                          const Limits& lim) {
    const std::string delim = "--" + std::string(boundary);
    bool close = false;
    std::size_t next = 0;
    if (!skipPreamble(body, delim, close, next)) return "multipart: NextPart: EOF";
    std::size_t pos = next;

    std::size_t held = 0;
    std::size_t parts = 0;
    while (!close) {
        if (++parts > lim.multipartParts) return "multipart: too many parts";
        Headers headers;
        if (auto err = readPartHeaders(body, pos, lim, headers)) return err;
        std::size_t contentEnd = 0;
        if (!findPartEnd(body, delim, pos, close, next, contentEnd)) return "multipart: unexpected end of body";
        std::string_view content = body.substr(pos, contentEnd - pos);
        pos = next;

        Disposition d;
        for (const auto& [k, v] : headers)
            if (k == "content-disposition") d = parseDisposition(v);
        if (d.type != "form-data" || !d.hasName || d.name.empty()) continue;
        if (auto err = storePart(d, content, lim, held, out)) return err;
    }
    return std::nullopt;
}

namespace detail {

std::optional<std::string> decodeMultipart(const Input& in, const Record& rec, const Limits& lim) {
    std::string boundary = multipartBoundary(in.contentType);
    if (boundary.empty()) return "no multipart boundary param in Content-Type";
    MultipartForm form;  // its temporary files go when this returns
    if (auto err = parseMultipart(in.body, boundary, form, lim)) return err;
    return applyValues(form.values, rec);
}

}  // namespace detail
}  // namespace platform::bind
