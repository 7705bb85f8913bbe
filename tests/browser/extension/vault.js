// The vault as the extension makes it: the record sealed with WebCrypto under
// a key derived from the vault password, and that key handed to the host.

const formatTag = new TextEncoder().encode("vireko-vault:v1");
const iterations = 600000;

export function base64url(bytes) {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replaceAll("+", "-").replaceAll("/", "_").replace(/=+$/, "");
}

// The vault record for one account. "login" is the older form that still
// carries the sign-in user name and password; the host must strip them
// before it stores the vault.
export function vaultRecord({ id, account, form }) {
  const credential = {
    issuer: account.issuer,
    name: account.name,
    secret: account.secret,
    algorithm: account.algorithm,
    digits: account.digits,
    period: account.period,
    domains: account.domains,
  };
  if (form === "login") {
    credential.username = account.username;
    credential.password = account.password;
  }
  return {
    v: 1,
    connection: { id, token: base64url(crypto.getRandomValues(new Uint8Array(12))) },
    mode: form === "login" ? "login_otp" : "otp",
    credential,
    claim: { device: "browser test", issued: Date.now() },
  };
}

// Seals `record` under a key derived from `password` with a fresh salt and
// nonce. Returns the envelope and the key text the import request carries.
export async function sealVault(record, password) {
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const material = await crypto.subtle.importKey(
    "raw", new TextEncoder().encode(password), "PBKDF2", false, ["deriveKey"]);
  const key = await crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations },
    material, { name: "AES-GCM", length: 256 }, true, ["encrypt"]);
  // WebCrypto returns the ciphertext with the 16-byte tag already appended.
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv: nonce, additionalData: formatTag, tagLength: 128 },
    key, new TextEncoder().encode(JSON.stringify(record)));
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", key));
  return {
    vault: {
      v: 1,
      salt: base64url(salt),
      nonce: base64url(nonce),
      ciphertext: base64url(new Uint8Array(sealed)),
    },
    key: base64url(raw),
  };
}
