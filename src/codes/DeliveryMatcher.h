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
bool isDeliveryShaped(const QString& sender, const QString& text, const PackageSources& sources);
bool isBusinessSender(const QString& sender, const PackageSources& sources);
bool knownSender(const QString& sender, const PackageSources& sources);
// `lowerText` is already lower-cased; a name counts only as a whole word.
bool mentionsName(const QString& lowerText, const QStringList& names);
}  // namespace DeliveryMatcher

}  // namespace codes
