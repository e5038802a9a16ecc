// The page runs in WebKit, which has Web Crypto as the global `crypto`. Node
// has it as a global in ES modules only from version 20 on; on Debian 12's
// Node 18 the tests get the same object from node:crypto.
import { webcrypto } from 'node:crypto';

if (typeof globalThis.crypto === 'undefined') {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
}
