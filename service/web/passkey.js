// Passkey pages of the approval service: enrolling a passkey and approving a request with one.
// No framework and no inline script (the pages' policy is script-src 'self'); the page says
// what it needs through data attributes on the element marked data-passkey.
'use strict';

(function () {
  const root = document.querySelector('[data-passkey]');
  if (!root) return;
  const button = root.querySelector('[data-passkey-start]');
  const status = root.querySelector('[data-passkey-status]');
  const actions = root.querySelector('[data-passkey-actions]');

  function toBase64Url(buffer) {
    const bytes = new Uint8Array(buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function fromBase64Url(text) {
    const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
    const raw = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function show(message, tone) {
    status.textContent = message;
    status.className = 'passkey-status passkey-' + tone;
    status.hidden = false;
  }

  // The page's heading and text become the outcome; the heading takes the focus so that a
  // screen reader reads it.
  function outcome(title, message) {
    const heading = document.querySelector('main h1');
    const lead = document.querySelector('main .lead');
    if (!heading || !lead) {
      show(message || title, 'success');
      return;
    }
    heading.textContent = title;
    lead.textContent = message;
    document.title = title + ' · tamrix';
    status.hidden = true;
    // The advice before deciding no longer applies.
    document.querySelectorAll('main .note').forEach((note) => {
      note.hidden = true;
    });
    heading.tabIndex = -1;
    heading.focus();
  }

  // What the browser's own refusals mean to the person holding the phone.
  function explain(error) {
    if (error && error.name === 'NotAllowedError') {
      return 'The passkey prompt was closed or timed out. Nothing was sent. Try again.';
    }
    if (error && error.name === 'InvalidStateError') {
      return 'This device already holds a passkey for this approver.';
    }
    if (error && error.name === 'SecurityError') {
      return 'This browser refused passkeys for this address. Open the link through the ' +
        "service's public address (https, or http://localhost).";
    }
    return (error && error.message) || 'Something went wrong.';
  }

  async function post(url, body) {
    let response;
    try {
      response = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify(body),
        credentials: 'same-origin',
        cache: 'no-store',
        redirect: 'error',
      });
    } catch (e) {
      throw new Error('The service could not be reached.');
    }
    let answer = {};
    try {
      answer = await response.json();
    } catch (e) {
      answer = {};
    }
    if (!response.ok || answer.error) {
      // A refused approval leaves the request open and carries a fresh challenge for a retry.
      if (answer.challenge) root.dataset.challenge = answer.challenge;
      throw new Error(answer.error || 'The service answered with status ' + response.status + '.');
    }
    return answer;
  }

  async function enroll() {
    const csrf = root.dataset.csrf;
    const options = await post(root.dataset.options, { csrf });
    const credential = await navigator.credentials.create({
      publicKey: {
        challenge: fromBase64Url(options.challenge),
        rp: options.rp,
        user: {
          id: fromBase64Url(options.user.id),
          name: options.user.name,
          displayName: options.user.displayName,
        },
        pubKeyCredParams: [
          { type: 'public-key', alg: -7 },
          { type: 'public-key', alg: -8 },
        ],
        authenticatorSelection: {
          residentKey: 'preferred',
          requireResidentKey: false,
          userVerification: 'required',
        },
        attestation: 'none',
        excludeCredentials: (options.excludeCredentials || []).map((id) => ({
          type: 'public-key',
          id: fromBase64Url(id),
        })),
        timeout: 120000,
      },
    });
    const response = credential.response;
    const publicKey = response.getPublicKey ? response.getPublicKey() : null;
    if (!publicKey) throw new Error('This browser did not hand out the new public key.');
    return post(root.dataset.post, {
      csrf,
      id: toBase64Url(credential.rawId),
      clientDataJSON: toBase64Url(response.clientDataJSON),
      authenticatorData: toBase64Url(response.getAuthenticatorData()),
      publicKey: toBase64Url(publicKey),
      publicKeyAlgorithm: response.getPublicKeyAlgorithm(),
    });
  }

  async function approve() {
    const ids = (root.dataset.credentials || '').split(/\s+/).filter(Boolean);
    const credential = await navigator.credentials.get({
      publicKey: {
        challenge: fromBase64Url(root.dataset.challenge),
        rpId: root.dataset.rpId,
        allowCredentials: ids.map((id) => ({ type: 'public-key', id: fromBase64Url(id) })),
        userVerification: 'required',
        timeout: 120000,
      },
    });
    const response = credential.response;
    return post(root.dataset.post, {
      csrf: root.dataset.csrf,
      id: toBase64Url(credential.rawId),
      clientDataJSON: toBase64Url(response.clientDataJSON),
      authenticatorData: toBase64Url(response.authenticatorData),
      signature: toBase64Url(response.signature),
      userHandle: response.userHandle ? toBase64Url(response.userHandle) : '',
    });
  }

  if (!button || !status) return;
  if (!window.PublicKeyCredential || !navigator.credentials) {
    show('This browser does not support passkeys. Open the link in a browser that does.', 'problem');
    return;
  }
  const run = root.dataset.passkey === 'enroll' ? enroll : approve;
  button.hidden = false;
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    show(root.dataset.passkey === 'enroll' ? 'Creating the passkey…' : 'Checking the passkey…',
      'busy');
    try {
      const answer = await run();
      if (actions) actions.hidden = true;
      if (answer.title) {
        outcome(answer.title, answer.message || '');
      } else {
        show(answer.message || 'Done.', 'success');
      }
    } catch (e) {
      show(explain(e), 'problem');
      button.disabled = false;
    } finally {
      button.removeAttribute('aria-busy');
    }
  });
})();
