"""moto's S3 server, with ranged GETs that read only their range.

moto answers a GET with a Range header by copying the whole object out of
its buffer and then slicing it, under the object's lock: on a 1 GiB object
every 16 MiB range costs a 1 GiB copy, one at a time, which would measure
moto rather than the readers. Here a GET with one byte range hands moto's
slicing a view that reads just those bytes from the same buffer. Everything
else (headers, ETags, errors, multipart uploads) is moto's own.

    s3_server.py [moto.server's arguments, e.g. -H 0.0.0.0 -p 9000]
"""

import re
import sys
import threading

from moto import server
from moto.s3 import models, responses

_ranged = threading.local()


class _Window:
    """What moto's range handling takes for the object's bytes: its length,
    and a slice read from the object's buffer."""

    def __init__(self, key):
        self.key = key

    def __len__(self):
        return self.key.size

    def __bool__(self):
        return self.key.size > 0

    def __getitem__(self, part):
        start, stop, _ = part.indices(self.key.size)
        with self.key.lock:
            self.key._value_buffer.seek(start)
            return self.key._value_buffer.read(max(0, stop - start))


_value = models.FakeKey.value


def _value_or_window(self):
    return _Window(self) if getattr(_ranged, "on", False) else _value.fget(self)


def _ranged_get(get, headers_of):
    """`get` with the object's bytes read lazily when the request asks for one byte range."""

    def ranged(self, *args, **kwargs):
        headers = headers_of(self, args, kwargs)
        asked = (headers or {}).get("range") or (headers or {}).get("Range") or ""
        one_range = re.fullmatch(r"bytes=\d+-\d*", asked) is not None
        _ranged.on = one_range and "partNumber" not in str(getattr(self, "querystring", ""))
        try:
            return get(self, *args, **kwargs)
        finally:
            _ranged.on = False

    return ranged


models.FakeKey.value = property(_value_or_window, _value.fset)
if hasattr(responses.S3Response, "get_object"):  # moto 5: the request's headers on the response object
    responses.S3Response.get_object = _ranged_get(responses.S3Response.get_object, lambda self, a, k: self.headers)
else:  # moto 4: _key_response_get(bucket_name, query, key_name, headers)
    responses.S3Response._key_response_get = _ranged_get(responses.S3Response._key_response_get,
                                                         lambda self, a, k: a[3] if len(a) > 3 else k.get("headers"))

if __name__ == "__main__":
    sys.exit(server.main(sys.argv[1:]))
