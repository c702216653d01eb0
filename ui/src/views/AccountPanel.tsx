import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "../bridge";
import {
  StatusOrder,
  balanceText,
  lowBalance,
  signedIn,
  usedTodayText,
  type Account,
  type ServiceStatus,
} from "../settings";
import { useShown } from "../useShown";

type FormMode = "login" | "register";

// The service account: status, balance, sign-in, registration and sign-out. `onAccountEmail`
// hears the e-mail of a sign-in and "" after a sign-out, so a later save keeps it;
// `onSignedIn` hears whether the panel shows signed in, at first and after every change.
export function AccountPanel(props: {
  serviceUrl: string;
  onAccountEmail: (email: string) => void;
  onSignedIn: (signedIn: boolean) => void;
}) {
  const [status, setStatus] = useState<ServiceStatus | null>(null);
  const [mode, setMode] = useState<FormMode>("login");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const order = useRef(new StatusOrder());

  const askStatus = () => {
    const ticket = order.current.ask();
    invoke<ServiceStatus>("service_status")
      .then((answer) => {
        if (!order.current.accept(ticket)) return;
        setStatus(answer);
        const answered = answer.account?.email;
        if (answered) setEmail((current) => (current === "" ? answered : current));
      })
      .catch((failure) => {
        if (order.current.accept(ticket)) setError(errorText(failure));
      });
  };
  useEffect(askStatus, [props.serviceUrl]);
  // The balance moves while the window is hidden (a meeting, a top-up on the website).
  useShown(askStatus);

  const showSignedIn = (account: Account) =>
    setStatus((previous) => ({
      signedIn: true,
      serviceUrl: previous?.serviceUrl ?? props.serviceUrl,
      account,
      error: null,
      meetingActive: previous?.meetingActive ?? false,
    }));

  const submit = async (event: Event) => {
    event.preventDefault();
    setWorking(true);
    setError(null);
    try {
      const account =
        mode === "register"
          ? await invoke<Account>("service_register", { name, email, password })
          : await invoke<Account>("service_login", { email, password });
      order.current.accountChanged();
      setPassword("");
      showSignedIn(account);
      props.onAccountEmail(account.email);
    } catch (failure) {
      setError(errorText(failure));
    }
    setWorking(false);
  };

  // The token has left the process whether or not the service heard of it: signed out either way.
  const signOut = async () => {
    setWorking(true);
    try {
      await invoke("service_logout");
      props.onAccountEmail("");
    } catch (failure) {
      setError(errorText(failure));
    }
    order.current.accountChanged();
    setStatus((previous) => ({
      signedIn: false,
      serviceUrl: previous?.serviceUrl ?? props.serviceUrl,
      account: null,
      error: null,
      meetingActive: previous?.meetingActive ?? false,
    }));
    setPassword("");
    setWorking(false);
  };

  const refresh = () =>
    invoke<Account | null>("account_refresh")
      .then((account) => {
        if (account) showSignedIn(account);
      })
      .catch((failure) => setError(errorText(failure)));

  const shownSignedIn = signedIn(status);
  useEffect(() => props.onSignedIn(shownSignedIn), [shownSignedIn]);

  const errorLine = error !== null && <div class="error outside-text">{error}</div>;

  if (signedIn(status)) {
    const account = status.account;
    const low = lowBalance(account);
    return (
      <div class="box account">
        <div class="account-row">
          <div>
            <div class="outside-text">
              <b>{account.name}</b>
            </div>
            <div class="dim outside-text">{account.email}</div>
          </div>
          <div class="balance">
            <div class={low ? "minutes-big low" : "minutes-big"}>
              {`${account.remainingMinutes} min`}
            </div>
            <div class="dim">{balanceText(account)}</div>
          </div>
        </div>
        {account.suspended && (
          <div class="error">This account is suspended and cannot start a meeting.</div>
        )}
        {low && !account.suspended && (
          <div class="hint">
            Running low. A meeting stops automatically when the balance reaches zero — you keep the
            transcript, but transcription and answers halt.
          </div>
        )}
        <div class="hint">{usedTodayText(account)}</div>
        <div class="actions">
          <button type="button" onClick={refresh}>
            Refresh
          </button>
          <button type="button" disabled={working} onClick={signOut}>
            Sign out
          </button>
        </div>
        {errorLine}
      </div>
    );
  }

  const register = mode === "register";
  return (
    <div class="box account">
      {status?.error != null && <div class="error outside-text">{status.error}</div>}
      <div class="hint">
        Sign in to transcribe and get answers. Your API keys are no longer needed — the service
        holds them, and this computer only stores a sign-in token in the keyring.
      </div>
      <form class="account-form" onSubmit={submit}>
        {register && (
          <label class="field">
            <span class="field-label">Your name</span>
            <input
              type="text"
              required
              value={name}
              onInput={(e) => setName(e.currentTarget.value)}
            />
          </label>
        )}
        <label class="field">
          <span class="field-label">Email</span>
          <input
            type="email"
            required
            autocomplete="username"
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span class="field-label">Password</span>
          <input
            type="password"
            required
            minLength={8}
            autocomplete={register ? "new-password" : "current-password"}
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <div class="actions">
          <button type="submit" class="primary" disabled={working}>
            {working ? "Working…" : register ? "Create account" : "Sign in"}
          </button>
          <button
            type="button"
            onClick={() => {
              setMode(register ? "login" : "register");
              setError(null);
            }}
          >
            {register ? "I already have one" : "Create an account"}
          </button>
        </div>
      </form>
      {errorLine}
    </div>
  );
}
