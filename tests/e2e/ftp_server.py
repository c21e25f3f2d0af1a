"""A small FTP server for the end-to-end tests: one user with a password,
read-only access to one directory, on the sandbox's loopback port 21.

usage: ftp_server.py DIR USER PASSWORD
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    directory, user, password = sys.argv[1:4]
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, directory, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    FTPServer(("127.0.0.1", 21), handler).serve_forever()


if __name__ == "__main__":
    main()
