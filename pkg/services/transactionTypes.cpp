/*
 * Instantiates the transaction type catalogue once, matching the header's extern template
 * declaration.
 */
#include "pkg/services/transactionTypes.hpp"

namespace services {

template class CatalogueService<models::TransactionType, models::NewTransactionTypeBody>;

}  // namespace services
