/*
 * Returns the rows of the delivery checks, adding none itself.
 */
#include "codes/checks/DeliveryChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupDelivery() { return codes::deliveryChecks(); }
}  // namespace selftest
