#!/usr/bin/env node
// Voice input for a Node.js application: runs earshot as a child process.
//
// Starts earshot in call mode, shows the text as it is heard, and sends "stop"
// after --seconds or when Enter is pressed. Prints each settled utterance as
// "final: TEXT" and, at the end, "exit status: N"; exits with earshot's status.
//
//     node examples/host.js [--earshot PATH] [--seconds N] [--words W,W]
//
// The program is --earshot, else $EARSHOT, else build/earshot of this checkout
// if it exists, else earshot on PATH.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

// After "stop" earshot settles the current utterance within 4 seconds.
const STOP_GRACE_MS = 10000;

function defaultProgram() {
  if (process.env.EARSHOT) return process.env.EARSHOT;
  const built = path.join(__dirname, '..', 'build', 'earshot');
  return fs.existsSync(built) ? built : 'earshot';
}

function parseArgs(argv) {
  const args = { earshot: defaultProgram(), seconds: 30, words: 'earshot' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in args) || argv[i + 1] === undefined) {
      console.error('usage: host.js [--earshot PATH] [--seconds N] [--words W,W]');
      process.exit(64);
    }
    args[name] = argv[i + 1];
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const listener = spawn(args.earshot, [], { stdio: ['pipe', 'pipe', 'inherit'] });

// Writing to an earshot that has already ended fails; its events say why.
listener.stdin.on('error', () => {});

let stopTimer = null;
let killTimer = null;
function stop() {
  if (killTimer) return;
  listener.stdin.write('stop\n');
  // A listener that hangs must not hang the application too.
  killTimer = setTimeout(() => listener.kill('SIGKILL'), STOP_GRACE_MS);
}

// Enter on our own terminal stops; the end of our own input does not.
const keyboard = readline.createInterface({ input: process.stdin });
keyboard.on('line', stop);

const words = args.words.split(',').filter((w) => w);
listener.stdin.write(JSON.stringify({ mode: 'call', words }) + '\n');
stopTimer = setTimeout(stop, Number(args.seconds) * 1000);

const live = process.stdout.isTTY;
readline.createInterface({ input: listener.stdout }).on('line', (line) => {
  const event = JSON.parse(line);
  switch (event.type) {
    case 'listening':
      console.log('listening; press Enter to stop');
      break;
    case 'partial':
      // On a terminal, rewrite the same line as the text grows.
      if (live) process.stdout.write('\r\x1b[K... ' + event.text);
      else console.log('... ' + event.text);
      break;
    case 'final':
      console.log((live ? '\r\x1b[K' : '') + 'final: ' + event.text);
      break;
    case 'error':
      console.log('error: ' + event.code);
      break;
    case 'denied':
      console.log('denied: ' + event.what);
      break;
  }
});

// 'close' comes once earshot has exited and its output is fully read.
listener.on('close', (code, signal) => {
  clearTimeout(stopTimer);
  clearTimeout(killTimer);
  keyboard.close();
  const status = code === null ? `signal ${signal}` : code;
  console.log(`exit status: ${status}`);
  process.exitCode = code === null ? 1 : code;
  process.stdin.destroy();
});

listener.on('error', (err) => {
  console.log(`cannot start ${args.earshot}: ${err.message}`);
  process.exit(1);
});
