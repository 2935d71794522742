/*
 * Builds report entries from plan and engine results, writes them as JSON text and reads such text
 * back. On the way out, both ReportEntryOf overloads choose the status and reason words,
 * ReportEntryJson renders one entry and ReportJson joins them. On the way in, ParseReportJson
 * drives a single-use Reader that descends through the text with one shared position. Quoted and
 * Reader::String are two halves of one encoding, so a change to the escapes of one needs the
 * matching change in the other. NeedsRetry depends on the exact status words assigned here.
 */
#include "conversion/BatchReport.h"

#include "conversion/BatchPlan.h"
#include "conversion/ConversionRun.h"

#include <cstdio>

namespace conversion {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and code
// points above U+10FFFF are not valid).
size_t Utf8Length(std::string_view s, size_t i) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise become negative and
  // fail the range and shift tests.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  // The high bits of the first byte give the length: 0xE2 >> 4 is 0xE, so 3 bytes. A stray
  // continuation byte such as 0x82 matches no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (n == 0 || i + n > s.size()) return 0;
  // Only the payload bits of the lead byte are kept; each continuation byte then adds six. For E2
  // 82 AC: 0x2, then 0x82, then 0x20AC.
  unsigned cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. C0 AF decodes to 0x2F, below kMin[2] =
  // 0x80, so this overlong form is refused.
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Appends s as a JSON string, quotes included. It moves on by a whole valid sequence, or by a
// single byte where none starts, so one bad byte does not spoil the valid text after it.
void Quoted(std::string& out, std::string_view s) {
  out += '"';
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\udc%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Appends cp as one to four UTF-8 bytes; 0xE9 becomes C3 A9. It does not check for surrogates, so
// String filters them out before calling.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// A small JSON reader for the report's shape: values are parsed in full (so any valid
// JSON reads), and only the members the report knows are kept.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Parses the outer object. Members may come in any order and "files" may be absent, so {} reads
  // as an empty report. The version number is skipped like any other member, not compared. On
  // failure, entries read so far stay in report until ParseReportJson clears them.
  bool Report(BatchReport& report) {
    report.files.clear();
    if (!Expect('{')) return false;
    if (Peek('}')) return End();
    do {
      std::string key;
      if (!String(key) || !Expect(':')) return false;
      if (key == "files") {
        if (!Files(report)) return false;
      } else if (!Skip(0)) {
        return false;
      }
    } while (Peek(','));
    return Expect('}') && End();
  }

  // Finds the line by counting newlines before the position where reading stopped, which costs
  // nothing while parsing succeeds.
  std::string Error() const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
    return "line " + std::to_string(line) + ": " + error_;
  }

 private:
  // Reads the array of entries, adding each one only after its closing brace. Members left out
  // keep the defaults of ReportEntry.
  bool Files(BatchReport& report) {
    if (!Expect('[')) return false;
    if (Peek(']')) return true;
    do {
      ReportEntry e;
      if (!Expect('{')) return false;
      if (!Peek('}')) {
        do {
          std::string key;
          if (!String(key) || !Expect(':')) return false;
          // A known member must have the expected type, so null for "bytes" fails instead of being
          // skipped. If a key is repeated, the last value wins, because String and Number
          // overwrite their target.
          bool ok = key == "source"         ? String(e.source)
                    : key == "output"       ? String(e.output)
                    : key == "status"       ? String(e.status)
                    : key == "reason"       ? String(e.reason)
                    : key == "bytes"        ? Number(e.bytes)
                    : key == "milliseconds" ? Number(e.milliseconds)
                                            : Skip(0);
          if (!ok) return false;
        } while (Peek(','));
        if (!Expect('}')) return false;
      }
      // The source identifies the file, so an entry with a missing or empty one makes the whole
      // report unreadable.
      if (e.source.empty()) return Fail("a file without its source");
      report.files.push_back(std::move(e));
    } while (Peek(','));
    return Expect(']');
  }

  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  // Keeps the first message, so a more general failure reported later does not hide the cause. The
  // false result lets callers return it directly.
  bool Fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  // Skips white space, then consumes c if it is next. A match moves the position, so callers must
  // not expect the same character again.
  bool Peek(char c) {
    Space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Expect(char c) {
    if (Peek(c)) return true;
    error_ = std::string("expected '") + c + "'";
    return false;
  }
  // Accepts trailing white space only, so a second value after the report is an error.
  bool End() {
    Space();
    return pos_ == s_.size() || Fail("text after the report");
  }
  bool Hex4(unsigned& v) {
    if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return Fail("bad \\u escape");
      v = v * 16 + unsigned(d);
    }
    return true;
  }
  // Reads a quoted string into out, decoding escapes. Unescaped bytes of 0x20 and above are copied
  // without a UTF-8 check. On failure out may hold a partial string.
  bool String(std::string& out) {
    out.clear();
    if (!Expect('"')) return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned v = 0;
          if (!Hex4(v)) return false;
          if (v >= 0xD800 && v <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            const size_t back = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (!Hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              AppendUtf8(out, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            // The second escape was not a low surrogate, so it is put back; the high one then
            // fails below as a lone surrogate.
            pos_ = back;
          }
          // A lone low surrogate U+DC80..U+DCFF is a raw byte of a name that is not UTF-8.
          if (v >= 0xDC80 && v <= 0xDCFF)
            out += char(v - 0xDC00);
          else if (v >= 0xD800 && v <= 0xDFFF)
            return Fail("lone surrogate in a string");
          else
            AppendUtf8(out, v);
          break;
        }
        default: return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }
  // Reads unsigned decimal digits only; a sign, fraction or exponent is not consumed. The limit of
  // 18 digits keeps stoll within a 64-bit signed integer, so it cannot throw for range.
  template <class T>
  bool Number(T& out) {
    Space();
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == start || pos_ - start > 18) return Fail("expected a whole number");
    out = T(std::stoll(std::string(s_.substr(start, pos_ - start))));
    return true;
  }
  // Any value; nesting is bounded so a hostile file cannot exhaust the stack.
  bool Skip(int depth) {
    if (depth > 64) return Fail("nested too deeply");
    Space();
    if (pos_ >= s_.size()) return Fail("unexpected end");
    const char c = s_[pos_];
    if (c == '"') {
      std::string ignored;
      return String(ignored);
    }
    if (c == '{' || c == '[') {
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      // An empty object or array ends here, before the loop demands a first element.
      if (Peek(close)) return true;
      do {
        if (c == '{') {
          std::string key;
          if (!String(key) || !Expect(':')) return false;
        }
        if (!Skip(depth + 1)) return false;
      } while (Peek(','));
      return Expect(close);
    }
    for (const char* word : {"true", "false", "null"})
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += std::string_view(word).size();
        return true;
      }
    // Takes a run of number characters without checking their order, which is enough for a value
    // that is thrown away.
    const size_t start = pos_;
    while (pos_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
    return pos_ > start || Fail("unexpected character");
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// The result has no line break of its own: Quoted escapes newlines inside names and reasons, so an
// entry stays on one line.
std::string ReportEntryJson(const ReportEntry& e) {
  std::string out = "{\"source\": ";
  Quoted(out, e.source);
  out += ", \"output\": ";
  Quoted(out, e.output);
  out += ", \"status\": ";
  Quoted(out, e.status);
  out += ", \"reason\": ";
  Quoted(out, e.reason);
  out += ", \"bytes\": " + std::to_string(e.bytes) + ", \"milliseconds\": " + std::to_string(e.milliseconds) + "}";
  return out;
}

std::string ReportJson(const BatchReport& report) {
  std::string out = "{\"report\": \"tarnwell-cli batch\", \"version\": 1,\n \"files\": [";
  // The separator goes before each entry, with a comma from the second one on, so no trailing
  // comma is left. An empty report still gives a valid empty array.
  for (size_t i = 0; i < report.files.size(); ++i) out += (i ? ",\n  " : "\n  ") + ReportEntryJson(report.files[i]);
  out += "\n ]}\n";
  return out;
}

// On failure the report is emptied, so a caller never sees half a list. On success error is left
// untouched.
bool ParseReportJson(std::string_view text, BatchReport& report, std::string& error) {
  Reader reader(text);
  if (reader.Report(report)) return true;
  error = reader.Error();
  report.files.clear();
  return false;
}

// The message of a result means different things by outcome: the source of the replacing file for
// Replaced, the file in the way for Protected, and an explanation for Refused and Skipped.
ReportEntry ReportEntryOf(const FileResult& r) {
  ReportEntry e;
  e.source = r.source;
  e.output = r.output;
  e.bytes = r.bytes;
  e.milliseconds = r.milliseconds;
  switch (r.outcome) {
    case FileOutcome::Written:
      e.status = "written";
      e.reason = r.warning.empty() ? "" : "written with warnings: " + r.warning;
      // Both remarks can apply, so the separator is added only when a warning text is already
      // there.
      if (r.renamed) e.reason += std::string(e.reason.empty() ? "" : "; ") + "renamed: the name was taken during the run";
      break;
    case FileOutcome::Replaced:
      e.status = "replaced";
      e.reason = "replaced by the output of " + r.message + " (same name)";
      break;
    case FileOutcome::Protected:
      e.status = "protected";
      e.reason = r.message == r.source ? "the output is the file itself" : "the output is another file of this batch: " + r.message;
      break;
    case FileOutcome::Refused:
      e.status = "refused";
      e.reason = r.message;
      break;
    case FileOutcome::Skipped:
      // A name taken during the run gets the same status word as one the plan found to exist, so
      // readers of the report handle both alike.
      if (r.reason == SkipReason::Taken) {
        e.status = "exists";
        e.reason = "the name was taken during the run; the file there is kept";
        break;
      }
      e.status = "skipped";
      e.reason = SkipWhy(r);
      if (!r.message.empty()) e.reason += ": " + r.message;
      break;
  }
  return e;
}

ReportEntry ReportEntryOf(const PlannedFile& p, bool dryRun) {
  ReportEntry e;
  e.source = p.source;
  e.output = p.output;
  switch (p.status) {
    case PlanStatus::Convert:
      e.status = dryRun ? "planned" : "skipped";
      // Only one remark is given, in this order: a rename hides a collision, and a collision hides
      // the replacing of an existing file.
      e.reason = dryRun ? (p.renamed           ? "renamed: the name was taken"
                           : p.collision       ? "collision with " + p.other
                           : p.replacesExisting ? "replaces an existing file"
                                               : "")
                        : "not reached (stopped)";
      break;
    case PlanStatus::Exists:
      e.status = "exists";
      e.reason = "the output is there already and is kept";
      break;
    case PlanStatus::Taken:
      e.status = "taken";
      e.reason = "the output is that of " + p.other;
      break;
    case PlanStatus::Protected:
      e.status = "protected";
      e.reason = "the output is another file of this batch: " + p.other;
      break;
    case PlanStatus::Outside:
      e.status = "refused";
      e.reason = kOutsideTheOutputFolder;
      break;
  }
  return e;
}

// Tests for the settled words, so any other status, including an unknown one read from a report,
// counts as needing a retry.
bool NeedsRetry(const ReportEntry& e) {
  return e.status != "written" && e.status != "replaced" && e.status != "protected";
}

}  // namespace conversion
