// Runs serve_api on the service's runtime outside the service manager, so that tests can see
// what a service cannot show: the listener failure text on standard error (and its exit code)
// when 127.0.0.1:47890 is already held. With the port free it simply serves.
#include "service/http/runtime.h"
#include "service/http/serve_api.h"
#include "service/hub/hub.h"
#include "service/hub/output_capture.h"

int main() {
  helper::Runtime runtime;
  helper::process_hub().set_reader_starter(helper::output_readers_on(runtime.capture_context().get_executor()));
  runtime.block_on([] { return helper::serve_api(helper::process_hub()); });
  return 1;  // the serving loop ended on its one exit path
}
