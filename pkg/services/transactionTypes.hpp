#pragma once
// The transaction type catalogue: whether a movement is a gain or an expense.
#include "pkg/models/entities.hpp"
#include "pkg/models/requests.hpp"
#include "pkg/services/catalogues.hpp"

namespace services {

using TransactionTypeService = CatalogueService<models::TransactionType, models::NewTransactionTypeBody>;
extern template class CatalogueService<models::TransactionType, models::NewTransactionTypeBody>;

}  // namespace services
