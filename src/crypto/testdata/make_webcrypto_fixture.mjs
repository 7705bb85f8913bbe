// Seals a vault envelope exactly as the extension does, with the browser's
// WebCrypto API (Node's globalThis.crypto.subtle is the same API), and prints
// it with the inputs that made it. Run once; the output is checked in as
// webcrypto_envelope.json:
//
//   node make_webcrypto_fixture.mjs > webcrypto_envelope.json
//
// The password mixes ASCII, a Latin-1 letter and a character outside the
// Basic Multilingual Plane, so the test also pins the UTF-8 encoding of the
// password and the UTF-16 length count.
const { subtle } = globalThis.crypto;

const toBase64url = (bytes) => Buffer.from(bytes).toString("base64url");

const password = "Crème brûlée 🔑 vault pass";
const salt = globalThis.crypto.getRandomValues(new Uint8Array(16));
const nonce = globalThis.crypto.getRandomValues(new Uint8Array(12));

const material = await subtle.importKey(
  "raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveKey"]);
const key = await subtle.deriveKey(
  { name: "PBKDF2", hash: "SHA-256", salt, iterations: 600000 },
  material, { name: "AES-GCM", length: 256 }, true, ["encrypt", "decrypt"]);

const record = {
  v: 1,
  connection: { id: "3f2a9c1e-7b4d-4e8a-9f61-0c5d2b7a8e13", token: "tok-7Q2x" },
  mode: "login_otp",
  credential: {
    issuer: "Example Portal",
    name: "jane@example.net",
    secret: "JBSWY3DPEHPK3PXP",
    username: "jane",
    password: "hunter2-but-longer",
  },
  claim: { label: "Wörk ✓" },
};

const sealed = await subtle.encrypt(
  { name: "AES-GCM", iv: nonce, additionalData: new TextEncoder().encode("vireko-vault:v1"),
    tagLength: 128 },
  key, new TextEncoder().encode(JSON.stringify(record)));

const fixture = {
  password,
  key: toBase64url(new Uint8Array(await subtle.exportKey("raw", key))),
  record,
  envelope: {
    v: 1,
    salt: toBase64url(salt),
    nonce: toBase64url(nonce),
    ciphertext: toBase64url(new Uint8Array(sealed)),
  },
};
process.stdout.write(JSON.stringify(fixture, null, 2) + "\n");
