<?xml version="1.0" encoding="UTF-8"?>
<!--
  Renders the service catalogue (RixSvcInfo.xml) into the service list of the
  panel's page. The result replaces <!- -___RIX_LIST_CONTENT___- -> in
  RIX_HTML_HASSVCTOKEN_Template.html.

  The output keeps three tokens for later stages: ___1SP_FILE_PATH___ (filled
  by rixagent and again by the panel), ___LOCALIP___ and ___PORTNUM___ (filled
  by the panel with its command listener's address and port).

  The output is pure ASCII: every other character is written as a character
  reference. The page file goes through a UTF-16 round trip on its way to the
  browser, and characters above U+FFFF would not survive it as raw bytes.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="US-ASCII" indent="no"/>

  <xsl:template match="/">
    <xsl:variable name="services" select="//SvcInfo//SvcGroup//Svc"/>
    <div class="svc-panel" data-endpoint="http://___LOCALIP___:___PORTNUM___/RIXCNT"
         data-spacer="___1SP_FILE_PATH___">
      <xsl:choose>
        <xsl:when test="$services">
          <div class="svc-head">
            <p class="svc-count">
              <xsl:value-of select="count($services)"/>
              <xsl:choose>
                <xsl:when test="count($services) = 1"> service installed</xsl:when>
                <xsl:otherwise> services installed</xsl:otherwise>
              </xsl:choose>
            </p>
            <p class="svc-hint">Select a service to open it.</p>
          </div>
          <ul class="svc-list">
            <xsl:apply-templates select="$services"/>
          </ul>
        </xsl:when>
        <xsl:otherwise>
          <div class="empty-state">
            <div class="empty-icon" aria-hidden="true"></div>
            <h2>No plug-in services are installed</h2>
            <p>Services that your administrator deploys to this computer appear here.</p>
          </div>
        </xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>

  <xsl:template match="Svc">
    <xsl:variable name="label">
      <xsl:choose>
        <xsl:when test="normalize-space(SvcName)">
          <xsl:value-of select="normalize-space(SvcName)"/>
        </xsl:when>
        <xsl:otherwise>
          <xsl:value-of select="@ID"/>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <li class="svc">
      <button type="button" class="svc-open" data-id="{@ID}" data-name="{$label}"
              data-path="{SvcUIBinaryPath}" data-cmd="{SvcUIBinaryCmd}"
              data-auth="{SvcAuthBlock}">
        <span class="svc-logo" aria-hidden="true" data-initial="{substring($label, 1, 1)}">
          <img class="svc-logo-img" alt="" width="40" height="40">
            <xsl:attribute name="src">
              <xsl:choose>
                <xsl:when test="normalize-space(SvcUILogo)">
                  <xsl:call-template name="file-url">
                    <xsl:with-param name="path" select="SvcUILogo"/>
                  </xsl:call-template>
                </xsl:when>
                <xsl:otherwise>___1SP_FILE_PATH___</xsl:otherwise>
              </xsl:choose>
            </xsl:attribute>
          </img>
        </span>
        <span class="svc-text">
          <span class="svc-name"><xsl:value-of select="$label"/></span>
          <xsl:if test="normalize-space(SvcDescription)">
            <span class="svc-desc"><xsl:value-of select="SvcDescription"/></span>
          </xsl:if>
        </span>
        <span class="svc-go" aria-hidden="true"></span>
      </button>
    </li>
  </xsl:template>

  <!-- A file path as a URL. The serialiser percent-encodes blanks and non-ASCII
       characters of src attributes, but keeps "%", "#" and "?", which would
       change the meaning of a URL; they are encoded here. -->
  <xsl:template name="file-url">
    <xsl:param name="path"/>
    <xsl:variable name="p1">
      <xsl:call-template name="replace">
        <xsl:with-param name="text" select="string($path)"/>
        <xsl:with-param name="from" select="'%'"/>
        <xsl:with-param name="to" select="'%25'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="p2">
      <xsl:call-template name="replace">
        <xsl:with-param name="text" select="$p1"/>
        <xsl:with-param name="from" select="'#'"/>
        <xsl:with-param name="to" select="'%23'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:variable name="p3">
      <xsl:call-template name="replace">
        <xsl:with-param name="text" select="$p2"/>
        <xsl:with-param name="from" select="'?'"/>
        <xsl:with-param name="to" select="'%3F'"/>
      </xsl:call-template>
    </xsl:variable>
    <xsl:if test="starts-with($p3, '/')">file://</xsl:if>
    <xsl:value-of select="$p3"/>
  </xsl:template>

  <xsl:template name="replace">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="to"/>
    <xsl:choose>
      <xsl:when test="contains($text, $from)">
        <xsl:value-of select="substring-before($text, $from)"/>
        <xsl:value-of select="$to"/>
        <xsl:call-template name="replace">
          <xsl:with-param name="text" select="substring-after($text, $from)"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="to" select="$to"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
