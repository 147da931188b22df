// The reference multiplexer as a bridge endpoint for tests: it serves WebSocket on
// 127.0.0.1 (printing its port on the first line of output), runs the server side of
// the reference yamux session with its default settings on every connection, and
// forwards each stream the client opens to the gRPC server whose address is its one
// argument, over loopback TCP. It ends when its standard input does.
package main

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"os"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// wsConn is a WebSocket connection as a byte stream: every write is one binary
// message; reads run through the messages as one stream.
type wsConn struct {
	c *websocket.Conn
	r io.Reader
}

func (w *wsConn) Read(p []byte) (int, error) {
	for {
		if w.r == nil {
			_, r, err := w.c.NextReader()
			if err != nil {
				return 0, err
			}
			w.r = r
		}
		n, err := w.r.Read(p)
		if err == io.EOF {
			w.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (w *wsConn) Write(p []byte) (int, error) {
	if err := w.c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (w *wsConn) Close() error { return w.c.Close() }

func forward(s net.Conn, target string) {
	defer s.Close()
	t, err := net.Dial("tcp", target)
	if err != nil {
		return
	}
	defer t.Close()
	go func() {
		io.Copy(t, s)
		t.(*net.TCPConn).CloseWrite()
	}()
	io.Copy(s, t)
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: yamux_peer <grpc host:port>")
		os.Exit(2)
	}
	target := os.Args[1]
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	upgrader := websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}
	http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		c, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		session, err := yamux.Server(&wsConn{c: c}, nil)
		if err != nil {
			c.Close()
			return
		}
		defer session.Close()
		for {
			s, err := session.Accept()
			if err != nil {
				return
			}
			go forward(s, target)
		}
	}))
}
