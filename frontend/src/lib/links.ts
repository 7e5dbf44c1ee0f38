// Pages of the maker's web site, opened in the system browser. The domain is the build setting
// TOVRA_WEB_DOMAIN (vite.config.ts); its default is reserved, so nothing is dialled by accident.
export const docsSite = `https://docs.${__TOVRA_WEB_DOMAIN__}`
export const guidePath = '/docs/en/remote-dashboard/knx-remote-access'
export const downloadURL = `https://www.${__TOVRA_WEB_DOMAIN__}/xassets/knx-remote-access/latest`

// The guide exists per interface language: /docs/en becomes /docs/<code>.
export function guideURL(language: string): string {
  return (docsSite + guidePath).replace('/docs/en', `/docs/${language}`)
}
