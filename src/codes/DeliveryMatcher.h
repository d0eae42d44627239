#pragma once
#include <QString>
#include <QStringList>

#include "codes/PackageSources.h"

namespace codes {

// Which texts are a business's delivery notice, fit to become a tracked package.
namespace DeliveryMatcher {
// Sign-in code wording; the extractor's first phrases are these, in this order.
const QStringList& rejectPhrases();
const QStringList& shipmentPhrases();
// The most of a text that is read (UTF-16 units): a delivery notice is a few hundred characters.
inline constexpr qsizetype kMaxText = 8000;
// The first kMaxText units of a text, never ending on half a surrogate pair: all of it that is
// read, and all of it that is sent on.
QString head(const QString& text);
bool isDeliveryShaped(const QString& sender, const QString& text, const PackageSources& sources);
bool isBusinessSender(const QString& sender, const PackageSources& sources);
bool knownSender(const QString& sender, const PackageSources& sources);
// `lowerText` is already lower-cased; a name counts only as a whole word.
bool mentionsName(const QString& lowerText, const QStringList& names);
}  // namespace DeliveryMatcher

}  // namespace codes
