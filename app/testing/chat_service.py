"""A stand-in chat service for the tests that run the real quibo program."""
import http.server
import threading


class ChatService:
    """An echo chat service on a free loopback port: the answer to
    "para=<encoded>" is "<encoded>", which the window shows as the message.
    `bodies` holds each request's body, in order (under `lock`)."""

    def __init__(self):
        self.bodies = []
        self.lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with service.lock:
                    service.bodies.append(body)
                reply = body[len(b"para="):] if body.startswith(b"para=") else body
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(reply)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
