#include "pkg/services/transactionTypes.hpp"

namespace services {

template struct CatalogueService<models::TransactionType, models::NewTransactionTypeBody>;

}  // namespace services
