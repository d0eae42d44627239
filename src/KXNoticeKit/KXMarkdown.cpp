/*
 * Turns one string of inline Markdown into styled spans in three passes. parseInline() first
 * refuses text that is not well-formed UTF-16, then Reader cuts the source into a flat list of
 * nodes, each either text or a run of * or _ marks. processEmphasis() pairs those runs and raises
 * the emphasis depth of the nodes between them. Last, parseInline() prints unpaired marks as plain
 * text and joins neighbours of equal style. Link text goes through the whole process again by
 * recursion, and an error at any depth ends the parse with no result.
 */
#include "KXNoticeKit/KXMarkdown.h"

#include <vector>

namespace KXMarkdown {
namespace {

// Either a piece of text or a run of equal marks, told apart by `delim`. `count` falls as marks
// are paired, while `origCount` keeps the length as written for the rule of three. `strong` and
// `emphasis` are nesting depths; above zero means on.
struct Node {
  bool delim = false;
  QString text;  // text nodes
  QChar ch;      // delimiter nodes
  int count = 0;
  int origCount = 0;
  bool canOpen = false;
  bool canClose = false;
  int strong = 0;
  int emphasis = 0;
  bool code = false;
  QString link;
};

// Printable ASCII other than letters, digits and space. These are the characters a backslash can
// escape: \* gives a bare star, while \a keeps its backslash.
bool isAsciiPunct(QChar c) {
  const ushort u = c.unicode();
  return u < 128 && QChar(u).isPrint() && !QChar(u).isLetterOrNumber() && u != ' ';
}
bool isPunct(QChar c) { return isAsciiPunct(c) || c.isPunct() || c.isSymbol(); }
bool isSpace(QChar c) { return c.isSpace(); }

class Reader {
 public:
  explicit Reader(const QString& s) : s_(s) {}

  // Plain characters collect in `text`, and flush() has to run before any other node is added or
  // the order of the output would change. On failure `out` may be partly filled; the caller
  // discards it.
  bool run(std::vector<Node>& out, QString& error) {
    int i = 0;
    const int n = int(s_.size());
    QString text;
    auto flush = [&] {
      if (text.isEmpty()) return;
      Node t;
      t.text = text;
      out.push_back(t);
      text.clear();
    };
    while (i < n) {
      const QChar c = s_[i];
      if (c == '\\' && i + 1 < n && isAsciiPunct(s_[i + 1])) {
        text += s_[i + 1];
        i += 2;
      } else if (c == '`') {
        int run = 0;
        while (i + run < n && s_[i + run] == '`') ++run;
        // Only a run of the same length closes a span, so ``a`b`` holds a single backtick as text.
        const int close = findBackticks(i + run, run);
        if (close < 0) {
          error = QStringLiteral("unclosed code span");
          return false;
        }
        flush();
        QString code = s_.mid(i + run, close - (i + run));
        // Takes one space off each end when both are there, which lets a span begin or end with a
        // backtick. A span of nothing but spaces is kept whole.
        if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' && code.trimmed().size() > 0)
          code = code.mid(1, code.size() - 2);
        Node t;
        t.text = code;
        t.code = true;
        out.push_back(t);
        i = close + run;
      } else if (c == '*' || c == '_') {
        flush();
        int j = i;
        while (j < n && s_[j] == c) ++j;
        // The start and end of the source count as spaces. Link text is parsed on its own, so its
        // edges do too.
        const QChar before = i > 0 ? s_[i - 1] : QChar(' ');
        const QChar after = j < n ? s_[j] : QChar(' ');
        // A run can open when it leans on the text after it and close when it leans on the text
        // before it. In "2 * 3" the star has spaces on both sides, so it does neither and stays a
        // star.
        const bool left = !isSpace(after) && (!isPunct(after) || isSpace(before) || isPunct(before));
        const bool right = !isSpace(before) && (!isPunct(before) || isSpace(after) || isPunct(after));
        Node d;
        d.delim = true;
        d.ch = c;
        d.count = d.origCount = j - i;
        if (c == '*') {
          d.canOpen = left;
          d.canClose = right;
        } else {
          // Underscores are stricter than stars inside words: in snake_case the mark leans both
          // ways with no punctuation beside it, so it neither opens nor closes.
          d.canOpen = left && (!right || isPunct(before));
          d.canClose = right && (!left || isPunct(after));
        }
        out.push_back(d);
        i = j;
      } else if (c == '[') {
        const int close = findBracket(i + 1);
        // Without a matching bracket and a parenthesis right after it, only the '[' itself becomes
        // plain text. Reading goes on with the next character, so emphasis inside the brackets
        // still works.
        if (close < 0 || close + 1 >= n || s_[close + 1] != '(') {
          text += c;
          ++i;
          continue;
        }
        // Counts nested parentheses, so [x](a(b)c) has the destination a(b)c.
        int depth = 0;
        int k = close + 2;
        for (; k < n; ++k) {
          const QChar d = s_[k];
          if (d == '\\' && k + 1 < n) {
            ++k;
            continue;
          }
          if (d == '(') ++depth;
          if (d == ')') {
            if (depth == 0) break;
            --depth;
          }
          if (isSpace(d) || d.category() == QChar::Other_Control) {
            error = QStringLiteral("link destination holds a space");
            return false;
          }
        }
        if (k >= n) {
          error = QStringLiteral("unclosed link destination");
          return false;
        }
        const QString dest = s_.mid(close + 2, k - (close + 2));
        QString innerError;
        // Because the link text is parsed apart, marks inside it can't pair with marks outside.
        // Marks around the whole link still style it, since its spans join the list as ordinary
        // nodes.
        auto inner = parseInline(s_.mid(i + 1, close - (i + 1)), &innerError);
        if (!inner) {
          error = innerError;
          return false;
        }
        flush();
        for (const auto& span : inner->spans) {
          Node t;
          t.text = span.text;
          t.strong = span.strong;
          t.emphasis = span.emphasis;
          t.code = span.code;
          // Set on each span, so a link nested in the text loses its own destination to the outer
          // one.
          t.link = dest;
          out.push_back(t);
        }
        i = k + 1;
      } else {
        text += c;
        ++i;
      }
    }
    flush();
    return true;
  }

 private:
  // Returns where the next run of exactly `run` backticks starts, or -1. Longer and shorter runs
  // are skipped whole, so part of a longer run is never taken for a match.
  int findBackticks(int from, int run) const {
    const int n = int(s_.size());
    int i = from;
    while (i < n) {
      if (s_[i] != '`') {
        ++i;
        continue;
      }
      int r = 0;
      while (i + r < n && s_[i + r] == '`') ++r;
      if (r == run) return i;
      i += r;
    }
    return -1;
  }

  // The ']' that closes a '[' (nested brackets counted; escapes and code spans skipped).
  int findBracket(int from) const {
    const int n = int(s_.size());
    int depth = 0;
    for (int i = from; i < n; ++i) {
      const QChar c = s_[i];
      if (c == '\\' && i + 1 < n) {
        ++i;
      } else if (c == '`') {
        int r = 0;
        while (i + r < n && s_[i + r] == '`') ++r;
        const int close = findBackticks(i + r, r);
        if (close < 0) return -1;
        // Stops on the last closing backtick; the loop's own step then moves past it.
        i = close + r - 1;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth == 0) return i;
        --depth;
      }
    }
    return -1;
  }

  // A reference, so the source string has to outlive the reader.
  const QString& s_;
};

// Takes closers from left to right and pairs each with the nearest fitting opener before it. After
// a match the same closer is tried again while it has marks left: ***a*** first uses two marks on
// each side for strong, then one for emphasis.
void processEmphasis(std::vector<Node>& nodes) {
  size_t c = 0;
  while (c < nodes.size()) {
    Node& closer = nodes[c];
    if (!closer.delim || !closer.canClose || closer.count == 0) {
      ++c;
      continue;
    }
    int found = -1;
    for (int o = int(c) - 1; o >= 0; --o) {
      const Node& opener = nodes[o];
      if (!opener.delim || !opener.canOpen || opener.count == 0 || opener.ch != closer.ch) continue;
      // The rule of three keeps "*a**b*" from pairing across differently sized runs.
      if ((opener.canClose || closer.canOpen) && (opener.origCount + closer.origCount) % 3 == 0 &&
          !(opener.origCount % 3 == 0 && closer.origCount % 3 == 0))
        continue;
      found = o;
      break;
    }
    if (found < 0) {
      ++c;
      continue;
    }
    Node& opener = nodes[found];
    const int used = (opener.count >= 2 && closer.count >= 2) ? 2 : 1;
    for (size_t k = size_t(found) + 1; k < c; ++k) {
      Node& between = nodes[k];
      if (used == 2) ++between.strong;
      else ++between.emphasis;
      // Switches off marks caught inside a pair, so pairs can't cross. In "*a _b* c_" the stars
      // match, and both underscores stay as text.
      if (between.delim) between.canOpen = between.canClose = false;
    }
    opener.count -= used;
    closer.count -= used;
  }
}

}  // namespace

std::optional<KXStyledText> parseInline(const QString& source, QString* error) {
  // Runs before any parsing, so the later passes only see paired surrogates.
  for (int i = 0; i < source.size(); ++i) {
    const QChar c = source[i];
    if (c.unicode() == 0) {
      if (error) *error = QStringLiteral("NUL character");
      return std::nullopt;
    }
    if (c.isHighSurrogate()) {
      if (i + 1 >= source.size() || !source[i + 1].isLowSurrogate()) {
        if (error) *error = QStringLiteral("lone surrogate");
        return std::nullopt;
      }
      ++i;
    } else if (c.isLowSurrogate()) {
      if (error) *error = QStringLiteral("lone surrogate");
      return std::nullopt;
    }
  }
  std::vector<Node> nodes;
  QString err;
  Reader reader(source);
  if (!reader.run(nodes, err)) {
    if (error) *error = err;
    return std::nullopt;
  }
  processEmphasis(nodes);
  KXStyledText out;
  for (const Node& node : nodes) {
    KXStyledSpan span;
    // Marks left over print as themselves. A run that was used up gives an empty text and is
    // skipped.
    span.text = node.delim ? QString(node.count, node.ch) : node.text;
    if (span.text.isEmpty()) continue;
    span.strong = node.strong > 0;
    span.emphasis = node.emphasis > 0;
    span.code = node.code;
    span.link = node.link;
    // Joins neighbours of equal style, so "2 * 3", read as three nodes, comes back as one span.
    if (!out.spans.empty()) {
      KXStyledSpan& last = out.spans.back();
      if (last.strong == span.strong && last.emphasis == span.emphasis && last.code == span.code &&
          last.link == span.link) {
        last.text += span.text;
        continue;
      }
    }
    out.spans.push_back(span);
  }
  return out;
}

}  // namespace KXMarkdown
