#!/usr/bin/env python3
"""Keeps the service's layers apart: each folder of src/service may include only the folders its
layer builds on; only the transport knows Beast, nghttp2 and Asio's sockets and coroutines, while
the process backend and the hub may use Asio's I/O objects for children's pipes. Prints every
wrong-way include and exits with 1 when there is one.

    tests/check_layers.py [source-root]
"""
import pathlib
import re
import sys

# layer -> the service folders it may include (its own among them)
ALLOWED = {
    "base": {"base"},
    "process": {"base", "process"},
    "hub": {"base", "process", "hub"},
    "api": {"base", "hub", "api"},
    "http": {"base", "api", "http"},
    "windows": {"base", "process", "hub", "api", "http", "windows"},
    "posix": {"base", "process", "hub", "api", "http", "posix"},
}
# Libraries only the transport (and the hosts that start it) may see.
TRANSPORT_ONLY = re.compile(r"^(boost/asio|boost/beast|nghttp2)")
TRANSPORT_LAYERS = {"http", "windows", "posix"}
# What of Asio the layers below the transport may use to read children's pipes without a thread
# each: the executor, the pipe handles, buffers, posting, and their error codes. No socket, no
# coroutine, no Beast or nghttp2.
PIPE_IO = re.compile(r"^boost/asio/(any_io_executor|buffer|post|error|posix/stream_descriptor|"
                     r"windows/stream_handle)\.hpp$")
PIPE_IO_LAYERS = {"process", "hub"}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def violations(root: pathlib.Path):
    service = root / "src" / "service"
    for path in sorted(service.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        layer = path.relative_to(service).parts[0]
        if layer not in ALLOWED:
            yield f"{path}: folder '{layer}' is no known layer"
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target.startswith("service/"):
                parts = target.split("/")
                if len(parts) < 3 or parts[1] not in ALLOWED[layer]:
                    yield f"{path}:{number}: layer '{layer}' may not include {target}"
            elif TRANSPORT_ONLY.match(target) and layer not in TRANSPORT_LAYERS:
                if layer in PIPE_IO_LAYERS and PIPE_IO.match(target):
                    continue
                yield f"{path}:{number}: layer '{layer}' may not include {target} (only http/ knows it)"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layering", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
