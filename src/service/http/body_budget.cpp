/*
 * Defines the single process-wide ByteBudget; concurrent first calls still construct just one.
 */
#include "service/http/body_budget.h"

#include "service/base/no_destructor.h"

namespace helper {

ByteBudget& request_body_budget() {
  static NoDestructor<ByteBudget> budget(kRequestBodyBudgetBytes);
  return budget.get();
}

}  // namespace helper
