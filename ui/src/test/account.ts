// The account and service states that the settings view's tests, module and page alike, answer
// from their fake bridges.
import type { Account } from "../settings";

export const SERVICE_URL = "http://127.0.0.1:8787";

export const ACCOUNT: Account = {
  id: 1,
  name: "Demo User",
  email: "demo@example.com",
  balanceMicros: 12_500_000,
  balanceAmount: 12.5,
  currency: "EUR",
  currencySymbol: "€",
  remainingMinutes: 42,
  suspended: false,
  dailySecondsCap: 14400,
  secondsUsedToday: 600,
};

export const SIGNED_OUT = {
  signedIn: false,
  serviceUrl: SERVICE_URL,
  account: null,
  error: null,
  meetingActive: false,
};
export const SIGNED_IN = { ...SIGNED_OUT, signedIn: true, account: ACCOUNT };
