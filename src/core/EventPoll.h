#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// What one event poll does with the service's replies, decided without touching the network,
// the defaults or the notification centre: the model feeds it and carries out the plan.
namespace EventPoll {

constexpr int kMaxNotified = 800;
constexpr int kPostedOneByOne = 5;
constexpr qint64 kOverlapMs = 60000;
constexpr qint64 kFirstPollWindowMs = 86400LL * 1000;

struct Item {
  QString id;
  double tsMs = 0;  // 0 when the event has no instant
  bool eligible = false;
};

struct Input {
  std::vector<Item> unseen;
  std::optional<std::vector<Item>> since;  // present when the "since" request was sent
  std::optional<double> serviceNowMs;      // "now" of the unseen reply
  qint64 localNowMs = 0;
  QStringList notified;  // oldest first
  bool firstPollAfterSignIn = false;
};

struct Plan {
  QStringList mapIds;                    // every eligible id of both replies, in order of first appearance
  int fresh = 0;                         // n: events to tell the user about (posted plus summarised)
  QStringList post;                      // the newest five of the fresh, oldest first
  int summary = 0;                       // count for the summary notification; 0 means none
  QStringList notified;                  // the new Settings::notifiedIDs, oldest first, at most 800
  std::optional<qint64> eventsSince;     // none: leave the stored value as it is
  std::optional<int> unseenCount;        // none: keep the model's count
  std::optional<QList<qint64>> seenIds;  // none: send no mark-seen request
};

Plan plan(const Input& in);

// The stored starting point as the value to send, or none when nothing usable is stored.
std::optional<qint64> sinceToSend(double stored);

// A number of milliseconds as a 64-bit integer, or none when it is not finite or out of range.
std::optional<qint64> toMillis(double v);

// "N more alert(s) fired. Open Tidewick to see them."
QString summaryBody(int n);

}  // namespace EventPoll
