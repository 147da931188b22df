// Serves the npm Telegram Bot API emulator on 127.0.0.1 at a free port for the tests.
// Prints "port <n>" on standard output once it listens, and stops when standard input
// ends. Usage: node serve.js <node_modules folder>
'use strict';
const net = require('net');
const path = require('path');
const TelegramServer = require(path.join(process.argv[2], 'telegram-test-api'));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

(async () => {
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = await freePort();
    const server = new TelegramServer({ port, host: '127.0.0.1', storeTimeout: 600 });
    try {
      await server.start();
    } catch (e) {
      continue;  // taken meanwhile: another port
    }
    process.stdout.write(`port ${port}\n`);
    process.stdin.on('end', async () => {
      await server.stop();
      process.exit(0);
    });
    process.stdin.resume();
    return;
  }
  process.stderr.write('no free port\n');
  process.exit(1);
})();
