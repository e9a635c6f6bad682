/*
 * Forwards to the shared catalogue constructor, fixing the service type and the name
 * "TransactionTypeController" for this catalogue.
 */
#include "pkg/controllers/transactionTypes.hpp"

namespace controllers {

TransactionTypeController NewTransactionTypeController(const services::TransactionTypeService& service,
                                                       platform::http::RouterGroup& group) {
    return NewCatalogueController(service, group, "TransactionTypeController");
}

}  // namespace controllers
