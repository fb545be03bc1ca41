"""A real FTP server on 127.0.0.1 for the FTP client tests.

Usage: ftpServer.py ROOT USER PASSWORD

Serves ROOT to USER/PASSWORD on a free port of 127.0.0.1 and prints
"PORT <n>" once it listens. It ends when its standard input closes (the test
that started it has ended) or after 15 minutes at the latest.

Failures are injected by file name:
  a stored file whose name holds "fail552" or "fail451" is received whole
  and answered with that final reply instead of 226;
  a stored file whose name holds "closeearly" has its data connection
  dropped as the transfer starts (final reply 426);
  a retrieved file whose name holds "closeearly" is sent half and answered
  with 426;
  a stored file whose name holds "holdfinal" is received whole, then
  "<name>.held" is created beside it and the final reply waits until
  "<name>.release" appears there (10 s at most).
"""

import io
import logging
import os
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FileProducer, FTPHandler
from pyftpdlib.servers import FTPServer

LIFETIME_SECONDS = 900


def marker_of(path):
    name = os.path.basename(path or "")
    for marker in ("fail552", "fail451", "closeearly", "holdfinal"):
        if marker in name:
            return marker
    return None


class InjectingDTPHandler(DTPHandler):
    def _marker(self):
        if self.file_obj is None:
            return None
        return marker_of(getattr(self.file_obj, "name", ""))

    def close(self):
        if not self._closed and self.file_obj is not None:
            marker = self._marker()
            if self.receive and self.transfer_finished and marker in ("fail552", "fail451"):
                self._resp = (marker[4:] + " Injected failure.", logging.debug)
            elif not self.receive and marker == "closeearly":
                self._resp = ("426 Connection closed; transfer aborted.", logging.debug)
            elif self.receive and self.transfer_finished and marker == "holdfinal":
                self.file_obj.flush()
                name = self.file_obj.name
                open(name + ".held", "w").close()
                deadline = time.monotonic() + 10
                while not os.path.exists(name + ".release") and time.monotonic() < deadline:
                    time.sleep(0.01)
        DTPHandler.close(self)


class InjectingFTPHandler(FTPHandler):
    dtp_handler = InjectingDTPHandler

    def ftp_STOR(self, file, mode="w"):
        if marker_of(file) != "closeearly":
            return FTPHandler.ftp_STOR(self, file, mode)
        if self.data_channel is None:
            # Not answered until the data connection is there to be dropped.
            self._drop_next_data_connection = True
        else:
            self._drop_data_connection()
        return None

    def _on_dtp_connection(self):
        if not getattr(self, "_drop_next_data_connection", False):
            return FTPHandler._on_dtp_connection(self)
        self._drop_next_data_connection = False
        if self._dtp_acceptor is not None:
            self._dtp_acceptor.close()
            self._dtp_acceptor = None
        self._drop_data_connection()
        return None

    def _drop_data_connection(self):
        # Dropped before the start reply, so the client writes into a
        # connection that the server has already left, as a server that gives
        # up on a transfer would.
        self.data_channel.close()
        self.respond("125 Data connection already open. Transfer starting.")
        self.respond("426 Connection closed; transfer aborted.")

    def ftp_RETR(self, file):
        if marker_of(file) != "closeearly":
            return FTPHandler.ftp_RETR(self, file)
        try:
            with open(file, "rb") as whole:
                data = whole.read()
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return None
        half = io.BytesIO(data[: len(data) // 2])
        half.name = file
        producer = FileProducer(half, self._current_type)
        self.push_dtp_data(producer, isproducer=True, file=half, cmd="RETR")
        return file


def end_with_parent():
    # The test holds our standard input open for as long as it lives.
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    root, user, password = sys.argv[1:4]
    logging.basicConfig(level=logging.CRITICAL)
    logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    InjectingFTPHandler.authorizer = authorizer
    InjectingFTPHandler.banner = "Test server ready."
    InjectingFTPHandler.auth_failed_timeout = 0  # no pause after a failed login

    server = FTPServer(("127.0.0.1", 0), InjectingFTPHandler)
    threading.Thread(target=end_with_parent, daemon=True).start()
    timer = threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    sys.stdout.write("PORT %d\n" % server.address[1])
    sys.stdout.flush()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
