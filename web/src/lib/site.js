// The program's own service. The page shows its host before the back end names the
// address in use, and opens its download page from the sign-in view and the update card.
export const SERVICE_URL = 'https://quorin.morvanta.com';

export function downloadPageUrl(base = SERVICE_URL) {
  return `${base.replace(/\/+$/, '')}/#download`;
}

// The brand portal the sales rows come from, named in the analysis views' source label.
export const PORTAL_URL = 'https://sale.molbrant.com';
