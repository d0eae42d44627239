// Message bodies archived as attributed strings in the legacy typed-stream format.
//
// The stream: a header (version byte, the signature "streamtyped" for little-endian or
// "typedstream" for big-endian numbers, a system version), then groups of values, each group
// led by its type string ("@" an object, "+" counted bytes, "i" an integer...). Integers take
// one signed byte, or 0x81 and two bytes, or 0x82 and four. Type strings and class names are
// shared strings; objects and classes share a second table. 0x84 marks a new entry, 0x85 nil,
// 0x86 the end of an object; other values are references into a table, 0x92 meaning entry 0.
#include <QStringDecoder>
#include <vector>

#include "codes/MessagesDB.h"

namespace codes {
namespace AttributedBody {
namespace {

constexpr quint8 kInt16 = 0x81;
constexpr quint8 kInt32 = 0x82;
constexpr quint8 kReal = 0x83;
constexpr quint8 kNew = 0x84;
constexpr quint8 kNil = 0x85;
constexpr quint8 kEnd = 0x86;
constexpr qint64 kFirstReference = -110;  // 0x92 as a signed byte
constexpr int kMaxClassDepth = 32;

std::optional<QString> utf8(const char* p, qsizetype n) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = dec.decode(QByteArrayView(p, n));
  if (dec.hasError()) return std::nullopt;
  return s;
}

class Reader {
 public:
  explicit Reader(const QByteArray& d) : d_(d) {}

  std::optional<QString> rootString() {
    if (!header()) return std::nullopt;
    const auto types = sharedString();
    if (!types || !types->startsWith('@')) return std::nullopt;
    std::vector<QByteArray> chain;
    if (!newObject(chain)) return std::nullopt;
    if (!inChain(chain, "NSAttributedString") && !inChain(chain, "NSMutableAttributedString")) return std::nullopt;
    // The attributed string's first value is its plain string.
    const auto inner = sharedString();
    if (!inner || !inner->startsWith('@')) return std::nullopt;
    std::vector<QByteArray> stringChain;
    if (!newObject(stringChain)) return std::nullopt;
    if (!inChain(stringChain, "NSString")) return std::nullopt;
    const auto bytesType = sharedString();
    if (!bytesType || *bytesType != "+") return std::nullopt;
    const auto length = integer();
    if (!length || *length < 0 || *length > left()) return std::nullopt;
    const qsizetype start = pos_;
    pos_ += *length;
    return utf8(d_.constData() + start, *length);
  }

 private:
  qsizetype left() const { return d_.size() - pos_; }

  std::optional<quint8> byte() {
    if (left() < 1) return std::nullopt;
    return quint8(d_.at(pos_++));
  }

  std::optional<qint64> fixed(int width) {
    if (left() < width) return std::nullopt;
    quint64 v = 0;
    for (int i = 0; i < width; ++i) {
      const quint64 b = quint8(d_.at(pos_ + i));
      v |= bigEndian_ ? b << (8 * (width - 1 - i)) : b << (8 * i);
    }
    pos_ += width;
    return width == 2 ? qint64(qint16(v)) : qint64(qint32(v));
  }

  std::optional<qint64> integerFrom(quint8 head) {
    if (head == kInt16) return fixed(2);
    if (head == kInt32) return fixed(4);
    if (head == kReal) return std::nullopt;
    return qint64(qint8(head));
  }

  std::optional<qint64> integer() {
    const auto head = byte();
    if (!head) return std::nullopt;
    return integerFrom(*head);
  }

  bool header() {
    const auto version = byte();
    if (!version || (*version != 3 && *version != 4)) return false;
    const auto len = integer();
    if (!len || *len != 11 || left() < 11) return false;
    const QByteArray signature = d_.mid(pos_, 11);
    pos_ += 11;
    if (signature == "typedstream") bigEndian_ = true;
    else if (signature != "streamtyped") return false;
    return integer().has_value();  // the system version
  }

  // A shared string: new (counted bytes), nil, or a reference to one read before.
  std::optional<QByteArray> sharedString() {
    const auto head = byte();
    if (!head || *head == kNil) return std::nullopt;
    if (*head == kNew) {
      const auto len = integer();
      if (!len || *len < 0 || *len > left()) return std::nullopt;
      strings_.push_back(d_.mid(pos_, *len));
      pos_ += *len;
      return strings_.back();
    }
    const auto ref = integerFrom(*head);
    if (!ref) return std::nullopt;
    const qint64 index = *ref - kFirstReference;
    if (index < 0 || index >= qint64(strings_.size())) return std::nullopt;
    return strings_[index];
  }

  // A class and its superclasses, most derived first; nil ends the chain.
  bool classChain(std::vector<QByteArray>& chain, int depth) {
    if (depth > kMaxClassDepth) return false;
    const auto head = byte();
    if (!head) return false;
    if (*head == kNil) return true;
    if (*head == kNew) {
      const auto name = sharedString();
      if (!name || !integer()) return false;  // name, then class version
      const size_t slot = objects_.size();
      objects_.push_back({});
      chain.push_back(*name);
      std::vector<QByteArray> super;
      if (!classChain(super, depth + 1)) return false;
      objects_[slot].push_back(*name);
      objects_[slot].insert(objects_[slot].end(), super.begin(), super.end());
      chain.insert(chain.end(), super.begin(), super.end());
      return true;
    }
    const auto ref = integerFrom(*head);
    if (!ref) return false;
    const qint64 index = *ref - kFirstReference;
    if (index < 0 || index >= qint64(objects_.size()) || objects_[index].empty()) return false;
    chain.insert(chain.end(), objects_[index].begin(), objects_[index].end());
    return true;
  }

  bool newObject(std::vector<QByteArray>& chain) {
    const auto head = byte();
    if (!head || *head != kNew) return false;
    objects_.push_back({});  // the object's own slot; objects carry no class chain here
    return classChain(chain, 0);
  }

  static bool inChain(const std::vector<QByteArray>& chain, const char* name) {
    for (const QByteArray& c : chain)
      if (c == name) return true;
    return false;
  }

  const QByteArray& d_;
  qsizetype pos_ = 0;
  bool bigEndian_ = false;
  std::vector<QByteArray> strings_;
  std::vector<std::vector<QByteArray>> objects_;
};

class Writer {
 public:
  QByteArray out;

  void integer(qint64 v) {
    if (v >= kFirstReference && v <= 127) {
      out.append(char(v));
    } else if (v >= -32768 && v <= 32767) {
      out.append(char(kInt16));
      out.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
    } else {
      out.append(char(kInt32));
      for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff));
    }
  }
  void shared(const QByteArray& s) {
    for (size_t i = 0; i < strings_.size(); ++i)
      if (strings_[i] == s) return integer(kFirstReference + qint64(i));
    strings_.push_back(s);
    out.append(char(kNew));
    integer(s.size());
    out.append(s);
  }
  // Classes are named most derived first; a class met before is written as a reference.
  void klass(const std::vector<QByteArray>& chain, size_t at = 0) {
    if (at == chain.size()) return void(out.append(char(kNil)));
    for (const auto& [name, slot] : classes_)
      if (name == chain[at]) return integer(kFirstReference + slot);
    out.append(char(kNew));
    classes_.push_back({chain[at], qint64(objects_++)});
    shared(chain[at]);
    integer(chain[at] == "NSString" ? 1 : 0);
    klass(chain, at + 1);
  }
  void newObject(const std::vector<QByteArray>& chain) {
    out.append(char(kNew));
    ++objects_;
    klass(chain);
  }
  void nsString(const QByteArray& utf8) {
    shared("@");
    newObject({"NSString", "NSObject"});
    shared("+");
    integer(utf8.size());
    out.append(utf8);
    out.append(char(kEnd));
  }

 private:
  std::vector<QByteArray> strings_;
  std::vector<std::pair<QByteArray, qint64>> classes_;
  qint64 objects_ = 0;
};

}  // namespace

std::optional<QString> unarchive(const QByteArray& data) { return Reader(data).rootString(); }

std::optional<QString> scan(const QByteArray& data) {
  const qsizetype marker = data.indexOf("NSString");
  if (marker < 0) return std::nullopt;
  const qsizetype plus = data.indexOf('+', marker + 8);
  if (plus < 0 || plus + 1 >= data.size()) return std::nullopt;
  const qsizetype n = data.size();
  const qsizetype at = plus + 1;
  const quint8 mark = quint8(data.at(at));
  qint64 length = mark;
  qsizetype start = at + 1;
  auto le = [&](qsizetype from, int width) {
    quint64 v = 0;
    for (int i = 0; i < width; ++i) v |= quint64(quint8(data.at(from + i))) << (8 * i);
    return qint64(v);
  };
  // Each length is checked against the bytes left before anything is read.
  if (mark == kInt16 && n - start >= 2) {
    length = le(start, 2);
    start += 2;
  } else if (mark == kInt32 && n - start >= 4) {
    length = le(start, 4);
    start += 4;
  }
  if (length == 0 || length > n - start) return std::nullopt;
  return utf8(data.constData() + start, length);
}

std::optional<QString> text(const QByteArray& data) {
  if (const auto s = unarchive(data)) {
    const QString trimmed = s->trimmed();
    if (!trimmed.isEmpty()) return trimmed;
  }
  return scan(data);
}

QByteArray archive(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  Writer w;
  w.out.append(char(4));
  w.integer(11);
  w.out.append("streamtyped");
  w.integer(1000);
  w.shared("@");
  w.newObject({"NSAttributedString", "NSObject"});
  w.nsString(utf8);
  // One attribute run over the whole string: the message part it belongs to.
  w.shared("iI");
  w.integer(1);
  w.integer(text.size());
  w.shared("@");
  w.newObject({"NSDictionary", "NSObject"});
  w.shared("i");
  w.integer(1);
  w.nsString("__kIMMessagePartAttributeName");
  w.shared("@");
  w.newObject({"NSNumber", "NSValue", "NSObject"});
  w.shared("*");
  w.shared("i");
  w.integer(0);
  w.out.append(char(kEnd));
  w.out.append(char(kEnd));
  w.out.append(char(kEnd));
  return w.out;
}

}  // namespace AttributedBody
}  // namespace codes
